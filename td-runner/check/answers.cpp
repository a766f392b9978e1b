/*
 * Keeps script check results by request and routes checks on a thread to the set installed there.
 * A scope swaps a thread-local pointer, and answer_from_scope reads it: a known request gets its
 * stored findings, an unknown one is queued and gets an empty list. The caller takes the queue,
 * stores the answers and repeats the work.
 */
#include "td-runner/check/answers.hpp"

#include <atomic>
#include <utility>

#include "td-core/log.hpp"

namespace td::runner {

namespace {

thread_local ScriptCheckAnswers* current = nullptr;
std::atomic<bool> only_through_answers{false};

// The length in front keeps neighbouring texts apart: "ab", "c" gives 2:ab1:c, while "a", "bc"
// gives 1:a2:bc.
void put_text(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out.append(text);
}

// Equal requests, equal keys; each text is its length and its bytes.
std::string key_of(const ScriptCheckRequest& request) {
  std::string key;
  key += std::to_string(static_cast<int>(request.target));
  if (request.context) {
    key += 'c';
    key += std::to_string(request.context->param_names.size());
    for (const auto& name : request.context->param_names) put_text(key, name);
    key += std::to_string(request.context->file_names.size());
    for (const auto& name : request.context->file_names) put_text(key, name);
  } else {
    // Having no context differs from having an empty one, since only a context turns the name
    // rules on.
    key += 'n';
  }
  put_text(key, request.script);
  return key;
}

}  // namespace

const std::vector<ScriptFinding>* ScriptCheckAnswers::find(const ScriptCheckRequest& request) const {
  auto found = answers_.find(key_of(request));
  // Points into the map, so a later answer to the same request changes what the caller sees.
  return found == answers_.end() ? nullptr : &found->second;
}

void ScriptCheckAnswers::ask(ScriptCheckRequest request) {
  auto key = key_of(request);
  if (answers_.contains(key) || asked_keys_.contains(key)) return;
  asked_keys_.emplace(std::move(key), asked_.size());
  asked_.push_back(std::move(request));
}

void ScriptCheckAnswers::answer(const ScriptCheckRequest& request,
                                std::vector<ScriptFinding> findings) {
  answers_.insert_or_assign(key_of(request), std::move(findings));
}

std::vector<ScriptCheckRequest> ScriptCheckAnswers::take_asked() {
  // The keys go together with the list; a key left behind would stop its request from being asked
  // again.
  asked_keys_.clear();
  return std::exchange(asked_, {});
}

// Only the address is kept, so the answers must outlive the scope.
ScriptCheckAnswersScope::ScriptCheckAnswersScope(ScriptCheckAnswers& answers)
    : previous_(std::exchange(current, &answers)) {}

// Restores the outer scope rather than null, so nested scopes must end in reverse order.
ScriptCheckAnswersScope::~ScriptCheckAnswersScope() { current = previous_; }

ScriptCheckAnswers* current_script_check_answers() { return current; }

bool script_checks_pending() { return current != nullptr && current->pending(); }

void check_scripts_only_through_answers() { only_through_answers.store(true); }

std::optional<std::vector<ScriptFinding>> answer_from_scope(
    std::string_view script, const std::optional<ScriptCheckContext>& context,
    ScriptTarget target) {
  if (current == nullptr) {
    if (!only_through_answers.load()) return std::nullopt;
    static const log::Logger logger("td::runner::check");
    logger.error("a script check was asked outside the script check pool; it was not made");
    // An empty list here would read as a script that passed.
    return std::vector<ScriptFinding>{
        {"the script could not be checked: no script check worker is available here",
         "test.script"}};
  }
  ScriptCheckRequest request{std::string(script), context, target};
  if (const auto* found = current->find(request)) return *found;
  current->ask(std::move(request));
  return std::vector<ScriptFinding>{};
}

}  // namespace td::runner
