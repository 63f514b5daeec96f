#include "internal/agent/bound.hpp"

#include <algorithm>
#include <vector>

#include "common/base/text.hpp"

namespace mirn::agent {

namespace {

// One text of an update that may be cut; `raw` when it holds JSON.
struct Cuttable {
  std::string* text;
  bool raw;
};

std::vector<Cuttable> Texts(acp::UpdatePayload& u) {
  std::vector<Cuttable> out = {
      {&u.Title, false}, {&u.Text, false}, {&u.RawInput, true}, {&u.RawOutput, true}, {&u.ConfigOptions, true}};
  for (auto& c : u.Content) {
    out.push_back({&c.OldText, false});
    out.push_back({&c.NewText, false});
    out.push_back({&c.Text, false});
  }
  for (auto& e : u.Entries) out.push_back({&e.Content, false});
  for (auto& c : u.Commands) out.push_back({&c.Description, false});
  return out;
}

// `text` cut to at most `cap` bytes at a UTF-8 boundary, with the marker;
// a raw JSON text cut becomes a JSON string of it. Unchanged when it fits.
std::string CutCopy(const std::string& text, bool raw, size_t cap) {
  if (text.size() <= cap) return text;
  size_t keep = cap;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string out = text.substr(0, keep) + CutMarker(text.size() - keep);
  if (!raw) return out;
  std::string quoted;
  base::AppendJSONString(quoted, out);
  return quoted;
}

}  // namespace

std::string CutMarker(size_t cut_bytes) { return "\n… [cut: " + std::to_string(cut_bytes) + " bytes not shown]"; }

base::Status BoundUpdate(acp::UpdatePayload& u, size_t budget) {
  const size_t size = acp::ToJSON(u).size();
  if (size <= budget) return {};
  // The texts are taken out of `u`, which is then the shell each trial cut
  // is copied from: a trial copies at most what fits, not the whole text.
  std::vector<std::string> originals;
  std::vector<bool> raw;
  size_t longest = 0;
  for (const Cuttable& c : Texts(u)) {
    longest = std::max(longest, c.text->size());
    originals.push_back(std::move(*c.text));
    raw.push_back(c.raw);
    c.text->clear();
  }
  auto cut_to = [&](size_t cap) {
    acp::UpdatePayload out = u;
    std::vector<Cuttable> texts = Texts(out);
    for (size_t i = 0; i < texts.size(); ++i) *texts[i].text = CutCopy(originals[i], raw[i], cap);
    return out;
  };
  if (acp::ToJSON(cut_to(0)).size() > budget) {
    u = cut_to(0);
    return base::Fail("update of " + std::to_string(size) + " bytes does not fit in " + std::to_string(budget) +
                      " bytes");
  }
  // The largest cap that fits: `lo` always fits, `hi` never does.
  size_t lo = 0;
  size_t hi = longest;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (acp::ToJSON(cut_to(mid)).size() <= budget) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  u = cut_to(lo);
  return {};
}

}  // namespace mirn::agent
