// The DOS run time (crt0, printf, strtol, exit, abort) through the test program rtcheck.
#include <sstream>
#include <string>

#include "tests/driver/driver_fixture.h"
#include "tests/guest/strtol_cases.h"

namespace q7test {
namespace {

class RuntimeTest : public DriverFixture {};

TEST_F(RuntimeTest, StrtolFollowsTheCLibrary) {
  vpc::ProgramResult r = machine().run("rtcheck strtol");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream lines(r.stdout_text);
  for (int i = 0; i < STRTOL_CASE_COUNT; ++i) {
    const StrtolCase& c = STRTOL_CASES[i];
    SCOPED_TRACE(std::string("\"") + c.text + "\" base " + std::to_string(c.base));
    int index = -1, end = -1;
    std::string value;
    ASSERT_TRUE(lines >> index >> value >> end) << r.stdout_text;
    EXPECT_EQ(index, i);
    EXPECT_EQ(uint32_t(std::stoul(value, nullptr, 16)), uint32_t(c.value));
    EXPECT_EQ(end, c.end);
  }
}

TEST_F(RuntimeTest, PrintfFormatsAndWritesLinesInTextMode) {
  vpc::ProgramResult r = machine().run("rtcheck printf");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Longer than printf's 128-byte buffer.
  const std::string long_text = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef!";
  const std::string expected = std::string(
                                   "[0|-42|2147483647|-2147483648]\r\n"
                                   "[0|4294967295|3000000000|-5]\r\n"
                                   "[abc|ABC|deadbeef|DEADBEEF]\r\n"
                                   "[05|001a|123|    1234|BEEF]\r\n"
                                   "[   42|42   |-0042|42  |123]\r\n"
                                   "[q7|    ab|ab    |x|  y|z  ]\r\n"
                                   "ver1.2.613.10\r\n"
                                   "00:0b:ff\r\n"
                                   "[") +
                               '\0' + "]\r\n4\r\n" + long_text + "\r\n";
  EXPECT_EQ(r.stdout_text, expected);
}

TEST_F(RuntimeTest, ArgumentsAreTheWordsOfTheTailAfterTheProgramsName) {
  vpc::ProgramResult r = machine().run("rtcheck args  one   2 three");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(r.stdout_text, "5\r\n[rtcheck]\r\n[args]\r\n[one]\r\n[2]\r\n[three]\r\nnull\r\n");
}

TEST_F(RuntimeTest, ExitAndAbort) {
  vpc::ProgramResult exit_result = machine().run("rtcheck exit 7");
  EXPECT_EQ(exit_result.exit_code, 7);
  EXPECT_FALSE(exit_result.resident);

  vpc::ProgramResult abort_result = machine().run("rtcheck abort");
  EXPECT_EQ(abort_result.exit_code, 3);
  EXPECT_EQ(abort_result.stderr_text, "\r\nabnormal program termination\r\n");
  EXPECT_EQ(abort_result.stdout_text, "");
}

}  // namespace
}  // namespace q7test
