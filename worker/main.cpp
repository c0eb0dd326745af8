#include "worker/request_loop.h"

int main() { return workerMain(); }
