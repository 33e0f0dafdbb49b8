// Readable names for the cases of parameterised tests, which GoogleTest allows only letters,
// digits and '_' in; ctest shows them as they are (NO_PRETTY_VALUES).
//
//   INSTANTIATE_TEST_SUITE_P(Startup, RefusalTest, ::testing::ValuesIn(kCases), q7test::CaseName());
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace q7test {

// TEXT as a test name: letters and digits kept, a space as '_', the characters of command
// lines spelled out (so that "-d 60" and "d 60", "+60" and "60" stay apart).
inline std::string ParamName(std::string_view text) {
  if (text.empty()) return "empty";
  std::string name;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      name += c;
      continue;
    }
    switch (c) {
      case '-': name += "dash_"; break;
      case '+': name += "plus_"; break;
      case ':': name += "_colon_"; break;
      default: name += '_'; break;
    }
  }
  return name;
}

// The generator for cases that carry their own `name`.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return ParamName(info.param.name);
  }
};

}  // namespace q7test
