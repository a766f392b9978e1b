#pragma once
// The answers of the script checks that synchronous work needs, made
// elsewhere. Validation code asks for script checks deep inside work that
// must not wait for a worker (it runs on a shared thread and often holds
// a database connection). So the server runs such work in passes: while a
// ScriptCheckAnswersScope is installed on the thread, check_test_script
// answers from the scope's answers and, for a check it has no answer for
// yet, records it as asked and answers a placeholder (no findings). The
// caller then has the asked checks made, off every shared thread, and runs
// the work again; a pass that asked for nothing had every answer it
// needed, and its result is the one to keep. Work that would write or
// commit what it derived from the checks calls script_checks_pending()
// first and stops when it is true: that pass is thrown away.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-runner/check/check.hpp"
#include "td-runner/check/worker.hpp"

namespace td::runner {

class ScriptCheckAnswers {
 public:
  // The answer of the check, if made.
  const std::vector<ScriptFinding>* find(const ScriptCheckRequest& request) const;
  // Records the check as asked (once, however often it is asked).
  void ask(ScriptCheckRequest request);
  void answer(const ScriptCheckRequest& request, std::vector<ScriptFinding> findings);

  // Whether checks without an answer were asked since the last take_asked.
  bool pending() const { return !asked_.empty(); }
  // The checks asked without an answer, in the order first asked.
  std::vector<ScriptCheckRequest> take_asked();
  std::size_t answered() const { return answers_.size(); }

 private:
  std::map<std::string, std::vector<ScriptFinding>, std::less<>> answers_;
  std::map<std::string, std::size_t, std::less<>> asked_keys_;
  std::vector<ScriptCheckRequest> asked_;
};

// Installs the answers for check_test_script on this thread while it
// lives (the scope it replaced comes back after it).
class ScriptCheckAnswersScope {
 public:
  explicit ScriptCheckAnswersScope(ScriptCheckAnswers& answers);
  ScriptCheckAnswersScope(const ScriptCheckAnswersScope&) = delete;
  ScriptCheckAnswersScope& operator=(const ScriptCheckAnswersScope&) = delete;
  ~ScriptCheckAnswersScope();

 private:
  ScriptCheckAnswers* previous_;
};

// The answers installed on this thread; null outside a scope.
ScriptCheckAnswers* current_script_check_answers();

// Whether this thread's pass asked for checks it has no answer for: its
// results are placeholders and must not be kept.
bool script_checks_pending();

// For a program whose checks must never run in its own process (the
// server): from then on a check outside a scope is not made, but answered
// with a finding that says it could not be, and logged. Elsewhere a check
// outside a scope runs in the calling thread.
void check_scripts_only_through_answers();

// What check_test_script answers when a scope is installed (its answer,
// or a placeholder once the check is recorded), or when checks must not
// run here; nothing when the check runs in the calling thread.
std::optional<std::vector<ScriptFinding>> answer_from_scope(
    std::string_view script, const std::optional<ScriptCheckContext>& context,
    ScriptTarget target);

}  // namespace td::runner
