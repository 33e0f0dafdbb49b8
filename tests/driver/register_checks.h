// Register sets for packet-interface calls, and the check that a call kept what it must keep.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>

#include "vpc/machine/machine.h"

namespace q7test {

// Every general register distinct with its upper half set, FS and GS distinct, and carry set
// on entry (a call that succeeds must clear it). DS and ES stay the given ones.
inline vpc::Registers Distinct(vpc::Registers in) {
  in.eax = 0x11110000;
  in.ebx = 0x22222222;
  in.ecx = 0x33333333;
  in.edx = 0x44444444;
  in.esi = 0x55555555;
  in.edi = 0x66666666;
  in.ebp = 0x77777777;
  in.fs = 0x1234;
  in.gs = 0x5678;
  in.set_flag(vpc::cpu_flags::kCarry, true);
  return in;
}

// Expects every general register (32 bits) and DS, ES, FS, GS of OUT to equal IN's, except
// those named in EXCEPT ("eax", "ds", ...).
inline void ExpectKept(const vpc::Registers& out, const vpc::Registers& in,
                       std::initializer_list<const char*> except = {}) {
  std::set<std::string> skip(except.begin(), except.end());
  auto check = [&](const char* name, uint32_t got, uint32_t want) {
    if (!skip.count(name)) {
      EXPECT_EQ(got, want) << name << " changed";
    }
  };
  check("eax", out.eax, in.eax);
  check("ebx", out.ebx, in.ebx);
  check("ecx", out.ecx, in.ecx);
  check("edx", out.edx, in.edx);
  check("esi", out.esi, in.esi);
  check("edi", out.edi, in.edi);
  check("ebp", out.ebp, in.ebp);
  check("ds", out.ds, in.ds);
  check("es", out.es, in.es);
  check("fs", out.fs, in.fs);
  check("gs", out.gs, in.gs);
}

}  // namespace q7test
