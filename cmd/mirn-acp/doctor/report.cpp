/*
 * Collects the outcome of each check and presents it either as text lines while the checks run or
 * as one JSON document at the end. Pass, Skip and Fail build a result and hand it to add, which
 * escapes it, prints it in text mode and stores it. A failure also sets a flag that stays set, and
 * Finish turns that flag into the closing line or the "ok" field, so it belongs after the last
 * check.
 */
#include "cmd/mirn-acp/doctor/report.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/base/text.hpp"
#include "common/buildinfo/buildinfo.hpp"

namespace mirn::cmd::doctor {

namespace {

constexpr const char* kInstalledPage = "/usr/share/doc/mirn-acp/docs/TROUBLESHOOTING.md";
constexpr const char* kSourcePage = "docs/TROUBLESHOOTING.md";

const char* Mark(Status s) {
  switch (s) {
    case Status::Pass: return "\xE2\x9C\x93";  // ✓
    case Status::Fail: return "\xE2\x9C\x97";  // ✗
    case Status::Skip: return "\xE2\x80\x93";  // –
  }
  return "?";
}

const char* Name(Status s) {
  switch (s) {
    case Status::Pass: return "pass";
    case Status::Fail: return "fail";
    case Status::Skip: return "skip";
  }
  return "?";
}

}  // namespace

// Masking and cutting come first and escaping last, so the cut cannot split an escape sequence.
// The result can therefore be longer than kShownMax.
std::string Shown(std::string_view text) { return base::Printable(base::MaskSecrets(text, {}, kShownMax)); }

std::string TroubleshootingRef(std::string_view anchor) {
  std::string page = access(kInstalledPage, R_OK) == 0 ? kInstalledPage : kSourcePage;
  return page + "#" + std::string(anchor);
}

void Report::Pass(std::string name, std::string detail) { add({std::move(name), Status::Pass, std::move(detail), ""}); }

void Report::Skip(std::string name, std::string detail) { add({std::move(name), Status::Skip, std::move(detail), ""}); }

// The page reference is added even to an empty hint, so a failure has some advice to show. "run x"
// with anchor "tokens" becomes "run x; see docs/TROUBLESHOOTING.md#tokens" when no installed page
// is readable.
void Report::Fail(std::string name, std::string detail, std::string hint, std::string_view anchor) {
  std::string full = std::move(hint);
  if (!full.empty()) full += "; ";
  full += "see " + TroubleshootingRef(anchor);
  add({std::move(name), Status::Fail, std::move(detail), std::move(full)});
}

void Report::add(CheckResult r) {
  // Skips do not count as failures: a run with passes and skips alone still ends as ok.
  if (r.status == Status::Fail) failed_ = true;
  // Details quote what servers, agents and files said: nothing in them may
  // act on the terminal, whichever check forgot to escape it.
  r.detail = base::Printable(r.detail);
  r.hint = base::Printable(r.hint);
  if (!json_) {
    out_ << Mark(r.status) << ' ' << r.name << ": " << r.detail;
    if (!r.hint.empty()) out_ << " \xE2\x80\x94 " << r.hint;  // em dash
    // Flushed line by line, so a finished check is visible while a slow one after it is still
    // running.
    out_ << '\n' << std::flush;
  }
  results_.push_back(std::move(r));
}

void Report::Finish(const std::string& config_dir, const std::string& profile) {
  if (!json_) {
    out_ << (failed_ ? "some checks failed" : "all checks passed") << '\n' << std::flush;
    return;
  }
  nlohmann::ordered_json doc;
  doc["ok"] = !failed_;
  doc["version"] = buildinfo::Version;
  doc["config_dir"] = config_dir;
  doc["profile"] = profile;
  doc["checks"] = nlohmann::ordered_json::array();
  for (const auto& r : results_) {
    nlohmann::ordered_json c;
    c["name"] = r.name;
    c["status"] = Name(r.status);
    c["detail"] = r.detail;
    if (!r.hint.empty()) c["hint"] = r.hint;
    doc["checks"].push_back(std::move(c));
  }
  // Invalid UTF-8 is replaced rather than thrown on, as dump would do by default; text quoted from
  // an agent or server could otherwise cost the whole document.
  out_ << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

}  // namespace mirn::cmd::doctor
