#pragma once
// How a test run and each of its steps ended: the host agent's results, its
// live views and the tests API share these words.

#include <array>
#include <string_view>

#include "td-core/enum_text.hpp"

namespace td::api {

enum class TestResult { passed, failed, error };
enum class StepResult { passed, failed, error, not_run };

}  // namespace td::api

template <>
struct td::core::EnumText<td::api::TestResult> {
  static constexpr std::string_view name = "TestResult";
  static constexpr std::string_view schema = "TestResult";
  static constexpr std::string_view description = "How a run ended.";
  static constexpr std::array<std::string_view, 3> texts = {"passed", "failed", "error"};
};
template <>
struct td::core::EnumText<td::api::StepResult> {
  static constexpr std::string_view name = "StepResult";
  static constexpr std::string_view schema = "StepResult";
  static constexpr std::array<std::string_view, 4> texts = {"passed", "failed", "error", "not_run"};
};
