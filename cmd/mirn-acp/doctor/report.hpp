// What `doctor` found: one result per check, printed as a line the moment
// the check ends, or gathered into one JSON document for tooling. Details
// and hints are kept free of control characters (base::Printable).
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mirn::cmd::doctor {

enum class Status { Pass, Fail, Skip };

struct CheckResult {
  std::string name;  // "session file", "bus", ...
  Status status = Status::Skip;
  std::string detail;  // what was found
  std::string hint;    // for a failure: what to do
};

class Report {
 public:
  // With `json`, nothing is printed until Finish.
  Report(std::ostream& out, bool json) : out_(out), json_(json) {}

  void Pass(std::string name, std::string detail);
  void Skip(std::string name, std::string detail);
  // `anchor` names the section of the troubleshooting page the hint points to.
  void Fail(std::string name, std::string detail, std::string hint, std::string_view anchor);

  bool failed() const { return failed_; }
  const std::vector<CheckResult>& results() const { return results_; }

  // Prints the JSON document (with `json`) or the closing summary line.
  void Finish(const std::string& config_dir, const std::string& profile);

 private:
  void add(CheckResult r);

  std::ostream& out_;
  bool json_;
  bool failed_ = false;
  std::vector<CheckResult> results_;
};

// The longest foreign text (a server's name, an agent's, an answer to ping)
// shown in a line.
inline constexpr size_t kShownMax = 80;

// Foreign text made fit for one line of the report: secrets masked, cut to
// kShownMax, control characters escaped.
std::string Shown(std::string_view text);

// Where the troubleshooting page's section `anchor` is: the installed copy
// when there is one, else the path in the source tree.
std::string TroubleshootingRef(std::string_view anchor);

}  // namespace mirn::cmd::doctor
