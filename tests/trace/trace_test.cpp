/*
 * Checks the trace by calling its hooks directly and comparing the whole text they write. The
 * fixture installs a small name table around each test; a test sets the level through trace_level,
 * runs hooks inside traced and compares the captured text, with the time stamps replaced. The
 * trace words and the tables belong to the process, so they are put back after the test. The last
 * test reads a pipe instead, because it checks how the output is divided into writes.
 */
#include "toolkit/xdr/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/trace/support/capture.h"
#include "tests/trace/support/trace_text.h"

namespace {

using dir = xdr_trace_direction;

// A small stand-in for the procedure tables: a few names, two print routines.
struct fixture_names {
  // A slot left null inside the range silences its procedure, as the rows for number 1 expect,
  // whereas a number outside the range, such as 9000, is traced as the number itself.
  const char* proc[600] = {};
  const char* revcall[100] = {};
  fixture_names() {
    proc[358] = "tkdev_pass_version_info";
    proc[598] = "TkMdlCurrentGet";
    revcall[97] = "user_param_filter";
    revcall[98] = "user_param_action";
  }
};
const fixture_names kNames;

// Picks the value printer and its label by direction and number together. A null routine leaves
// out the "Data..." part, so at level 3 call 598 shows its title line and then directly the
// closing line.
xdr_trace_print fixture_print(xdr_trace_direction direction, int32_t procedure) {
  if (procedure == 358 && direction == dir::call_args) return {trace_print_int, "version"};
  if (procedure == 358 && direction == dir::call_result) return {trace_print_int, "status"};
  if (procedure == 97 && direction == dir::revcall_result) return {trace_print_int, "status"};
  return {nullptr, nullptr};
}

const xdr_trace_tables kFixture = {kNames.proc, 600, kNames.revcall, 100, fixture_print};

const std::string kDashes46(46, '-');
const std::string kDashes49(49, '-');

class Trace : public ::testing::Test {
 protected:
  void SetUp() override { xdr_set_trace_tables(&kFixture); }
  void TearDown() override {
    // trace_level sets both words to 0 but leaves TKDEV_OST_DEBUG in the environment, so the
    // variable is removed separately; otherwise it would still be there for the next test in this
    // process.
    trace_level("0");
    unsetenv("TKDEV_OST_DEBUG");
    xdr_set_trace_tables(nullptr);
  }
};

// Each row first gives both words a known value, then sets the variables by hand and reads them
// once. That last reading cannot go through trace_level, which zeroes the words first and would
// hide the rows where the old value has to survive.
TEST_F(Trace, SwitchesComeFromTheFirstVariableThatIsSet) {
  struct Case {
    const char* tkdev;   // nullptr: not set
    const char* hosttk;  // nullptr: not set
    int32_t preset;      // both words before reading
    // The return value can differ from the words: with neither variable set it is 0 while the
    // words keep 5, yet for "abc" both are 5.
    int32_t result;
    int32_t words;       // both words after reading
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, 0, 0},
      {nullptr, nullptr, 5, 0, 5},    // nothing found: nothing changes
      {"", "1", 0, 0, 0},             // the first variable is found, and it is empty
      {"", "1", 5, 0, 5},
      {nullptr, "7", 0, 7, 7},
      {"15", "1", 0, 15, 15},
      {"0", "1", 5, 0, 0},            // an explicit 0 switches the trace off
      {" 3xyz", nullptr, 0, 3, 3},    // decimal like "%d": blanks, then digits, rest ignored
      {"-4", nullptr, 0, -4, -4},
      {"abc", nullptr, 5, 5, 5},      // no digits: the words stay
      {"99999999999", nullptr, 0, 2147483647, 2147483647},
  };
  for (const Case& c : cases) {
    // This leaves TKDEV_OST_DEBUG holding the preset, so a row with a null tkdev has to unset it
    // below, or the preset would be read again.
    trace_level(std::to_string(c.preset).c_str());
    if (c.tkdev != nullptr) setenv("TKDEV_OST_DEBUG", c.tkdev, 1);
    else unsetenv("TKDEV_OST_DEBUG");
    if (c.hosttk != nullptr) setenv("HOSTTK_OST_DEBUG", c.hosttk, 1);
    else unsetenv("HOSTTK_OST_DEBUG");
    const std::string what = std::string("TKDEV_OST_DEBUG=") + (c.tkdev ? c.tkdev : "(unset)") +
                             " HOSTTK_OST_DEBUG=" + (c.hosttk ? c.hosttk : "(unset)");
    EXPECT_EQ(read_ost_debug_env(), c.result) << what;
    EXPECT_EQ(get_call_trace_flags(), c.words) << what;
    EXPECT_EQ(get_revcall_trace_flags(), c.words) << what;
  }
  unsetenv("HOSTTK_OST_DEBUG");
  EXPECT_EQ(set_xdr_trace_flags(12), 12);
  EXPECT_EQ(get_revcall_trace_flags(), 12);
}

// The words start at 0 and the empty first variable ends the search, so the "1" in the second is
// not used. Failure lines obey the same words, hence the third hook is silent too.
TEST_F(Trace, EmptyFirstSwitchTracesNothing) {
  trace_level("0");
  setenv("TKDEV_OST_DEBUG", "", 1);
  setenv("HOSTTK_OST_DEBUG", "1", 1);
  read_ost_debug_env();
  unsetenv("HOSTTK_OST_DEBUG");
  const std::string text = traced([] {
    xdr_trace_before(dir::call_args, XDR_ENCODE, 598, nullptr);
    xdr_trace_after(dir::call_result, XDR_DECODE, 598, nullptr);
    xdr_trace_failed(dir::call_result, XDR_DECODE, 598);
  });
  EXPECT_EQ(text, "");
}

// Which direction and operation write which line, at each trace level.
TEST_F(Trace, EachDirectionWritesItsLineOnlyForItsOperation) {
  enum Step { before, after };
  struct Case {
    const char* level;
    dir direction;
    Step step;
    xdr_op op;
    int32_t procedure;
    const char* expected;
  };
  // The rows hold only c_str() pointers, so both strings must stay alive and unchanged until the
  // loop ends.
  const std::string received_reply = "<T> Foreign program : [TkMdlCurrentGet] (Received)\n" + kDashes46 + "\n";
  const std::string host_receiving = "<T> Host : [user_param_filter] (Receiving)\n" + kDashes49 + "\n";
  // The level is a sum of bits: 1 for calls, 2 for their data, 4 for reversed calls, 8 for their
  // data. Thus 5 shows title lines of both kinds without data. Only encoding in the before hook
  // and decoding in the after hook give a line; freeing gives none.
  const Case cases[] = {
      {"1", dir::call_args, before, XDR_ENCODE, 598, "<T> Foreign program : [TkMdlCurrentGet] (Sending)\n"},
      {"1", dir::call_args, before, XDR_DECODE, 598, ""},
      {"1", dir::call_args, before, XDR_FREE, 598, ""},
      {"1", dir::call_args, after, XDR_ENCODE, 598, ""},
      {"1", dir::call_args, after, XDR_DECODE, 598, "<T> Host : [TkMdlCurrentGet] (Received)\n"},
      {"1", dir::call_result, before, XDR_ENCODE, 598, "<T> Host : [TkMdlCurrentGet] (Sending)\n"},
      {"1", dir::call_result, after, XDR_DECODE, 598, received_reply.c_str()},
      {"1", dir::call_result, after, XDR_FREE, 598, ""},
      {"1", dir::revcall_args, after, XDR_DECODE, 97, ""},  // reversed calls need 4
      {"4", dir::call_args, before, XDR_ENCODE, 598, ""},
      {"4", dir::revcall_args, before, XDR_ENCODE, 97, "<T> Host : [user_param_filter] (Sending)\n"},
      {"4", dir::revcall_args, after, XDR_DECODE, 97, "<T> Foreign program : [user_param_filter] (Received)\n"},
      {"4", dir::revcall_result, before, XDR_ENCODE, 97, "<T> Foreign program : [user_param_filter] (Sending)\n"},
      {"4", dir::revcall_result, after, XDR_DECODE, 97, host_receiving.c_str()},
      {"4", dir::revcall_result, after, XDR_FREE, 97, ""},
      {"2", dir::call_args, before, XDR_ENCODE, 598, ""},  // the data bit alone writes nothing
      {"15", dir::call_args, before, XDR_ENCODE, 1, ""},   // the table names no procedure 1
      {"15", dir::call_args, before, XDR_ENCODE, 9000, "<T> Foreign program : [9000] (Sending)\nDone displaying data in Foreign program\n"},
      {"5", dir::revcall_args, after, XDR_DECODE, -3, "<T> Foreign program : [-3] (Received)\n"},
      {"5", dir::revcall_args, after, XDR_DECODE, 100, "<T> Foreign program : [100] (Received)\n"},
  };
  for (const Case& c : cases) {
    trace_level(c.level);
    const std::string text = traced([&] {
      if (c.step == before) xdr_trace_before(c.direction, c.op, c.procedure, nullptr);
      else xdr_trace_after(c.direction, c.op, c.procedure, nullptr);
    });
    EXPECT_EQ(text, c.expected) << "level " << c.level << ", direction " << static_cast<int>(c.direction)
                                << (c.step == before ? ", before" : ", after") << ", op " << c.op << ", procedure "
                                << c.procedure;
  }
}

TEST_F(Trace, DataDumpShowsPrintedValuesAndAlwaysItsEnd) {
  trace_level("3");
  int32_t version = 29;
  int32_t status = -11;
  // Call 598 has no print routine, so this value must not show up: its dump consists of the
  // closing line alone.
  int64_t handle = 0x1122334455667788;
  const std::string text = traced([&] {
    xdr_trace_before(dir::call_args, XDR_ENCODE, 358, &version);
    xdr_trace_after(dir::call_result, XDR_DECODE, 358, &status);
    xdr_trace_before(dir::call_args, XDR_ENCODE, 598, &handle);
    xdr_trace_after(dir::call_result, XDR_DECODE, 598, &handle);
  });
  EXPECT_EQ(text,
            "<T> Foreign program : [tkdev_pass_version_info] (Sending)\n"
            "Data...\n"
            "\tversion (int) : [29]\n"
            "Done displaying data in Foreign program\n"
            "<T> Foreign program : [tkdev_pass_version_info] (Received)\n"
            "Data...\n"
            "\tstatus (int) : [-11]\n"
            "Done displaying data in Foreign program\n" +
                kDashes46 + "\n" +
                "<T> Foreign program : [TkMdlCurrentGet] (Sending)\n"
                "Done displaying data in Foreign program\n"
                "<T> Foreign program : [TkMdlCurrentGet] (Received)\n"
                "Done displaying data in Foreign program\n" +
                kDashes46 + "\n");

  // 12 is 4 + 8, the same dump for reversed calls. Sending a reversed result ends without dashes,
  // which belong to the receiving side.
  trace_level("12");
  const std::string reversed = traced([&] { xdr_trace_before(dir::revcall_result, XDR_ENCODE, 97, &status); });
  EXPECT_EQ(reversed,
            "<T> Foreign program : [user_param_filter] (Sending)\n"
            "Data...\n"
            "\tstatus (int) : [-11]\n"
            "Done displaying data in Foreign program\n");
}

// A failure line carries no time stamp and, unlike the other hooks, also reports freeing. The side
// follows from direction and operation: encoding call arguments is the foreign program, decoding
// them is the host, and reversed calls swap the two.
TEST_F(Trace, FailureLinesNameTheSideAndTheOperation) {
  struct Case {
    const char* level;
    dir direction;
    xdr_op op;
    int32_t procedure;
    const char* expected;
  };
  const Case cases[] = {
      {"1", dir::call_args, XDR_ENCODE, 598, "Foreign program : [TkMdlCurrentGet] (Sending) Failed\n"},
      {"1", dir::call_args, XDR_DECODE, 598, "Host : [TkMdlCurrentGet] (Receiving) Failed\n"},
      {"1", dir::call_result, XDR_DECODE, 598, "Foreign program : [TkMdlCurrentGet] (Receiving) Failed\n"},
      {"1", dir::call_result, XDR_FREE, 598, "Foreign program : [TkMdlCurrentGet] (Freeing) Failed\n"},
      {"1", dir::call_result, XDR_ENCODE, 598, "Host : [TkMdlCurrentGet] (Sending) Failed\n"},
      {"1", dir::revcall_args, XDR_DECODE, 98, ""},
      {"4", dir::revcall_args, XDR_DECODE, 98, "Foreign program : [user_param_action] (Receiving) Failed\n"},
      {"4", dir::revcall_result, XDR_ENCODE, 98, "Foreign program : [user_param_action] (Sending) Failed\n"},
      {"4", dir::revcall_result, XDR_DECODE, 98, "Host : [user_param_action] (Receiving) Failed\n"},
      {"4", dir::call_args, XDR_ENCODE, 598, ""},
      {"1", dir::call_args, XDR_ENCODE, 1, ""},
      {"1", dir::call_args, XDR_ENCODE, 8543, "Foreign program : [8543] (Sending) Failed\n"},
      {"0", dir::call_args, XDR_ENCODE, 598, ""},
  };
  for (const Case& c : cases) {
    trace_level(c.level);
    const std::string text = traced([&] { xdr_trace_failed(c.direction, c.op, c.procedure); });
    EXPECT_EQ(text, c.expected) << "level " << c.level << ", direction " << static_cast<int>(c.direction) << ", op "
                                << c.op << ", procedure " << c.procedure;
  }
}

TEST_F(Trace, WithoutNameTablesProceduresAreTracedByNumber) {
  // Null arrays with a count of 0 put every number outside the table, so 598 is written as [598].
  // The print function is null as well, which leaves only the closing line of the dump.
  const xdr_trace_tables no_names = {nullptr, 0, nullptr, 0, nullptr};
  xdr_set_trace_tables(&no_names);
  trace_level("15");
  const std::string text = traced([] {
    xdr_trace_before(dir::call_args, XDR_ENCODE, 598, nullptr);
    xdr_trace_failed(dir::revcall_args, XDR_DECODE, 97);
  });
  EXPECT_EQ(text,
            "<T> Foreign program : [598] (Sending)\n"
            "Done displaying data in Foreign program\n"
            "Foreign program : [97] (Receiving) Failed\n");
}

TEST_F(Trace, LineWritersUseTheSideAndActionTheyAreGiven) {
  trace_level("5");
  const std::string text = traced([] {
    // The second argument is the operation at which the line is due. XDR_ENCODE is 0 and
    // XDR_DECODE is 1, so the first call writes and the second, encoding with 1, does not. Level 5
    // dumps no data, so null values will do.
    trace_call_args(XDR_ENCODE, 0, 598, nullptr, "Foreign program", "Sending");
    trace_call_args(XDR_ENCODE, 1, 598, nullptr, "Host", "Received");  // operation is not "when"
    trace_call_result(XDR_DECODE, 1, 598, nullptr, "Foreign program", "Received");
    xdr_trace_request(XDR_DECODE, 1, 97, nullptr, "Foreign program", "Received");
    xdr_trace_reply(XDR_DECODE, 1, 98, nullptr, "Host", "Receiving");
    trace_xdr_failure(XDR_FREE, 358, "Host");
    xdr_trace_failure(XDR_ENCODE, 98, "Foreign program");
  });
  EXPECT_EQ(text,
            "<T> Foreign program : [TkMdlCurrentGet] (Sending)\n"
            "<T> Foreign program : [TkMdlCurrentGet] (Received)\n" +
                kDashes46 + "\n" +
                "<T> Foreign program : [user_param_filter] (Received)\n"
                "<T> Host : [user_param_action] (Receiving)\n" +
                kDashes49 + "\n" +
                "Host : [tkdev_pass_version_info] (Freeing) Failed\n"
                "Foreign program : [user_param_action] (Sending) Failed\n");
}

TEST_F(Trace, PrintIntShowsTheSignedValue) {
  const int32_t values[] = {0, 7, -1, 2147483647, -2147483647 - 1};
  const char* expected[] = {"\tv (int) : [0]\n", "\tv (int) : [7]\n", "\tv (int) : [-1]\n",
                            "\tv (int) : [2147483647]\n", "\tv (int) : [-2147483648]\n"};
  for (size_t i = 0; i < std::size(values); ++i) {
    // The field need not be aligned inside the record that holds it.
    alignas(8) unsigned char record[12] = {};
    // The array is aligned to 8, so record + 1 is certainly misaligned for an int32_t; memcpy
    // stores the value there without a misaligned write of its own.
    std::memcpy(record + 1, &values[i], sizeof values[i]);
    EXPECT_EQ(traced([&] { trace_print_int(record + 1, "v"); }), expected[i]);
  }
  EXPECT_EQ(traced([] {
              int32_t value = 3;
              trace_print_int(&value, nullptr);
              trace_print_int(nullptr, "none");
            }),
            "\t (int) : [3]\n");
}

// Standard output also carries the worker's reply lines: each trace line must reach it
// in one write. A packet-mode pipe keeps the writes apart.
TEST_F(Trace, EveryLineIsWrittenWhole) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_DIRECT), 0);
  trace_level("15");
  int32_t version = 29;
  // Text still buffered from earlier would otherwise go into the pipe and be counted.
  std::fflush(stdout);
  const int saved = dup(1);
  dup2(fds[1], 1);
  xdr_trace_before(dir::call_args, XDR_ENCODE, 358, &version);     // 4 lines
  xdr_trace_after(dir::call_result, XDR_DECODE, 358, &version);    // 5 lines
  xdr_trace_failed(dir::revcall_result, XDR_ENCODE, 97);           // 1 line
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  // Descriptor 1 was the other write end and is already restored. With both closed, the read loop
  // below gets 0 at the end; with one still open it would block for good.
  close(fds[1]);
  std::vector<std::string> writes;
  char packet[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], packet, sizeof packet)) > 0) writes.emplace_back(packet, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_EQ(writes.size(), 10u);
  for (const std::string& w : writes) {
    // The first newline must also be the last character, which rejects two lines in one write as
    // well as a line cut in pieces.
    EXPECT_EQ(w.find('\n'), w.size() - 1) << "not one whole line: [" << w << "]";
  }
}

}  // namespace
