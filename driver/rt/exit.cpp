// exit and abort.
#include "rt/runtime.h"
#include "rt/services.h"

constexpr uint16_t STANDARD_ERROR = 2;

extern "C" void exit(int code) {
  // Only the low byte survives the cast, so exit(256) ends with status 0.
  dos::Exit(uint8_t(code));
}

extern "C" void abort() {
  static const char message[] = "\r\nabnormal program termination\r\n";
  // The length leaves out the terminating NUL.
  dos::Write(STANDARD_ERROR, message, sizeof message - 1);
  dos::Exit(3);
}
