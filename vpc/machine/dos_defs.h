// What the DOS files share: error codes, the PSP's fields, the arena's owners, and the name rules.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>

namespace vpc::dos {

// Error codes (INT 21h AH=59h names them too).
constexpr uint16_t kErrInvalidFunction = 0x01;
constexpr uint16_t kErrFileNotFound = 0x02;
constexpr uint16_t kErrPathNotFound = 0x03;
constexpr uint16_t kErrTooManyOpenFiles = 0x04;
constexpr uint16_t kErrAccessDenied = 0x05;
constexpr uint16_t kErrInvalidHandle = 0x06;
constexpr uint16_t kErrArenaDestroyed = 0x07;
constexpr uint16_t kErrNoMemory = 0x08;
constexpr uint16_t kErrInvalidBlock = 0x09;
constexpr uint16_t kErrBadEnvironment = 0x0A;
constexpr uint16_t kErrBadFormat = 0x0B;
constexpr uint16_t kErrInvalidAccess = 0x0C;
constexpr uint16_t kErrInvalidDrive = 0x0F;
constexpr uint16_t kErrNotSameDevice = 0x11;
constexpr uint16_t kErrNoMoreFiles = 0x12;

// How 59h describes an error: its class, the action it suggests and where it happened.
struct ErrorInfo {
  uint8_t error_class, action, locus;
};
constexpr ErrorInfo ExtendedError(uint16_t code) {
  constexpr uint8_t kOutOfResource = 1, kAuthorization = 3, kApplication = 7, kNotFound = 8, kBadFormat = 9,
                    kUnknown = 13;
  constexpr uint8_t kAbort = 4, kAbortNow = 5, kReenter = 3;
  constexpr uint8_t kUnknownLocus = 1, kBlockDevice = 2, kMemory = 5;
  switch (code) {
    case 0: return {0, 0, 0};
    case kErrFileNotFound: case kErrPathNotFound: case kErrInvalidDrive: case kErrNoMoreFiles:
      return {kNotFound, kReenter, kBlockDevice};
    case kErrTooManyOpenFiles: return {kOutOfResource, kAbort, kUnknownLocus};
    case kErrAccessDenied: return {kAuthorization, kReenter, kBlockDevice};
    case kErrArenaDestroyed: return {kApplication, kAbortNow, kMemory};
    case kErrNoMemory: return {kOutOfResource, kAbort, kMemory};
    case kErrInvalidBlock: case kErrBadEnvironment: return {kApplication, kAbort, kMemory};
    case kErrBadFormat: return {kBadFormat, kReenter, kUnknownLocus};
    case kErrNotSameDevice: return {kUnknown, kReenter, kBlockDevice};
    case kErrInvalidFunction: case kErrInvalidHandle: case kErrInvalidAccess:
    default: return {kApplication, kAbort, kUnknownLocus};
  }
}

// PSP fields.
constexpr uint16_t kPspTopOfMemory = 0x02;
constexpr uint16_t kPspCpmCall = 0x05;
constexpr uint16_t kPspTerminate = 0x0A;  // INT 22h, 23h, 24h as they were at the start
constexpr uint16_t kPspParent = 0x16;
constexpr uint16_t kPspHandles = 0x18;
constexpr uint16_t kPspEnvironment = 0x2C;
constexpr uint16_t kPspSavedStack = 0x2E;  // SS:SP at the last EXEC this program made
constexpr uint16_t kPspHandleCount = 0x32;
constexpr uint16_t kPspHandlePointer = 0x34;
constexpr uint16_t kPspFcb1 = 0x5C;
constexpr uint16_t kPspFcb2 = 0x6C;
constexpr uint16_t kPspTail = 0x80;
constexpr uint16_t kJobFileTableSize = 20;

// Owners of arena blocks that are not a program's.
constexpr uint16_t kOwnerDos = 0x0008;

// DOS compares names in upper case.
inline std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace vpc::dos
