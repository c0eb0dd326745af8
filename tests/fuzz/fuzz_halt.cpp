// Linked into every fuzz target.
//
// The libraries are built with recoverable undefined-behaviour checks: without this a
// report is printed (and hidden by -close_fd_mask) and the run goes on as if nothing had
// happened. Stopping at the first report turns it into a finding, for CTest runs and for
// long runs started by hand alike.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
