// stdcopy: copies standard input to standard output, as file transfer tools move data under
// redirection, and says on standard error how much went from what to what. Exit code 0.
#include "dosapp.h"

namespace {

const char* Kind(uint16_t handle) {
  return app::DeviceInfo(handle) & 0x80 ? "a device" : "a file";
}

void Say(const char* text) {
  uint16_t n = 0;
  while (text[n]) ++n;
  dos::Write(2, text, n);
}

}  // namespace

int main() {
  static char buffer[512];
  uint32_t total = 0;
  for (int n; (n = app::Read(0, buffer, sizeof buffer)) > 0; total += uint32_t(n))
    if (dos::Write(1, buffer, uint16_t(n)) != n)
      return 1;
  // printf writes to standard output, which is the copy: the count goes to standard error.
  char digits[12];
  int i = sizeof digits - 1;
  digits[i] = 0;
  do {
    digits[--i] = char('0' + total % 10);
    total /= 10;
  } while (total);
  Say("stdcopy: ");
  Say(digits + i);
  Say(" bytes from ");
  Say(Kind(0));
  Say(" to ");
  Say(Kind(1));
  Say("\r\n");
  return 0;
}
