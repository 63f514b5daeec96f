/*
 * Reads the agent bridge's YAML settings and turns them into one checked Config for a single
 * profile. Load drives it: the text becomes a YAML document, DecodeFile copies it into plain
 * records with lower-cased keys and environment overrides, selectProfile picks a profile, and Load
 * then fills in defaults and validates. Failures travel as Result values; exceptions from yaml-cpp
 * are caught at two places, around parsing and around decoding. The steps depend on their order,
 * because the fallbacks must run before the checks that reject empty or invalid values.
 */
#include "internal/config/config.hpp"

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/base/fs.hpp"
#include "common/base/path.hpp"
#include "common/base/system.hpp"
#include "common/base/text.hpp"
#include "common/logging/logging.hpp"
#include "common/natsbus/subjects.hpp"
#include "common/usersession/configdir.hpp"

namespace mirn::config {

namespace {

constexpr std::string_view kFileName = "mirn-acp.yaml";
// This name has two uses in Load: it is the profile assumed when the file defines none, and a
// profile of this name without a command gets the built-in one.
constexpr std::string_view kBuiltinProfile = "claude";

// The file's record, after lower-casing and environment overrides.
struct file {
  std::string default_cwd;
  // Kept as text because the environment may supply it as well; Load turns it into a number and
  // checks the range in one place for both sources.
  std::string max_turns;
  // The names are already lower-cased here, so two spellings that differ only in case are one
  // profile.
  std::map<std::string, profile> profiles;
};

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// The value of MIRN_ACP_<KEY> (dots as underscores) when set and not empty.
std::optional<std::string> EnvOverride(std::string_view key) {
  // For example "profiles.claude.bridge_id" is looked up as MIRN_ACP_PROFILES_CLAUDE_BRIDGE_ID.
  // Only dots are replaced, so a dash in a profile name stays a dash in the variable name.
  std::string name = "MIRN_ACP_" + Upper(key);
  std::replace(name.begin(), name.end(), '.', '_');
  const char* v = std::getenv(name.c_str());
  // A variable set to nothing counts as unset, so the environment can replace a value from the
  // file but cannot clear it.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// "a,b" → {"a", "b"}; "" → {}.
std::vector<std::string> SplitList(std::string_view s) {
  // Pieces are neither trimmed nor dropped: "a,,b" gives "a", "", "b", a trailing comma adds an
  // empty last piece, and "a, b" keeps the space before b.
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a map";
    case YAML::NodeType::Scalar: return "a scalar";
    // Covers both null and undefined nodes, so error messages say "nothing" for either.
    default: return "nothing";
  }
}

base::Error ShapeError(std::string_view key, std::string_view want, const YAML::Node& got) {
  return base::Error(base::Quote(key) + ": expected " + std::string(want) + ", got " + KindName(got));
}

// The members of a mapping with lower-cased keys, in document order; a key
// that repeats (after lower-casing) keeps its last value.
using Members = std::vector<std::pair<std::string, YAML::Node>>;

// The argument has to be a map or an empty document; the callers check this first. The name in
// where is used only for the error message.
base::Result<Members> LowerMembers(const YAML::Node& map, std::string_view where) {
  Members out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) return base::Fail(base::Quote(where) + ": a key is not a text");
    std::string key = base::AsciiLower(it->first.Scalar());
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.first == key; });
    if (same != out.end()) {
      // The repeated key keeps its first position but takes the later value: "Command: a" followed
      // by "command: b" leaves one member, command, with b.
      same->second = it->second;
    } else {
      out.emplace_back(std::move(key), it->second);
    }
  }
  return out;
}

// Returns a pointer into members, valid only as long as that list lives and is unchanged. A null
// pointer means the key is absent; a key written without a value gives a pointer to a null node
// instead, and the decoders treat the two differently.
const YAML::Node* Find(const Members& members, std::string_view key) {
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  return nullptr;
}

// A text key the file sets (the environment may override it).
base::Status DecodeString(const Members& members, std::string_view name, const std::string& key, std::string& out) {
  const YAML::Node* n = Find(members, name);
  if (!n) return {};
  // Looked up before the node's type is checked, so a set variable also replaces a null or wrongly
  // shaped value. It is not reached when the key is absent from the file, which is why Load asks
  // again for the two top-level keys.
  if (auto v = EnvOverride(key)) {
    out = *v;
    return {};
  }
  // A key without a value leaves out untouched, the same result as if the key were not there.
  if (n->IsNull()) return {};
  if (!n->IsScalar()) return base::Fail(ShapeError(key, "a text", *n));
  out = n->Scalar();
  return {};
}

// A list key the file sets; a single text is split at ",".
base::Status DecodeList(const Members& members, std::string_view name, const std::string& key,
                        std::vector<std::string>& out) {
  const YAML::Node* n = Find(members, name);
  if (!n) return {};
  if (auto v = EnvOverride(key)) {
    out = SplitList(*v);
    return {};
  }
  if (n->IsNull()) return {};
  if (n->IsScalar()) {
    // Splitting applies to a single text only. Entries of a YAML list are taken whole, so an
    // argument that contains a comma has to be written as a list entry.
    out = SplitList(n->Scalar());
    return {};
  }
  if (!n->IsSequence()) return base::Fail(ShapeError(key, "a list of texts", *n));
  for (const YAML::Node& e : *n) {
    if (e.IsNull()) {
      // An empty entry is kept as an empty string, so the arguments after it do not move up.
      out.emplace_back();
    } else if (e.IsScalar()) {
      out.push_back(e.Scalar());
    } else {
      return base::Fail(ShapeError(key + "[]", "a text", e));
    }
  }
  return {};
}

base::Result<profile> DecodeProfile(const YAML::Node& node, const std::string& name) {
  profile p;
  // A profile name with nothing below it is valid and gives all defaults; for the built-in profile
  // that is enough to run.
  if (node.IsNull()) return p;
  // The full key serves both the environment lookup and the error messages, while Find uses the
  // short name within the profile's own members.
  std::string prefix = "profiles." + name + ".";
  if (!node.IsMap()) return base::Fail(ShapeError("profiles." + name, "a map", node));
  auto members = LowerMembers(node, "profiles." + name);
  if (!members) return base::Fail(members.error());
  if (auto st = DecodeString(*members, "command", prefix + "command", p.command); !st) return base::Fail(st.error());
  if (auto st = DecodeList(*members, "args", prefix + "args", p.args); !st) return base::Fail(st.error());
  if (auto st = DecodeList(*members, "env", prefix + "env", p.env); !st) return base::Fail(st.error());
  if (auto st = DecodeString(*members, "default_cwd", prefix + "default_cwd", p.default_cwd); !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "bridge_id", prefix + "bridge_id", p.bridge_id); !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "auth_method", prefix + "auth_method", p.auth_method); !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "delivery", prefix + "delivery", p.delivery); !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "max_prompt_age", prefix + "max_prompt_age", p.max_prompt_age); !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "cancel_grace", prefix + "cancel_grace", p.cancel_grace); !st) {
    return base::Fail(st.error());
  }
  if (auto st =
          DecodeString(*members, "session_setup_timeout", prefix + "session_setup_timeout", p.session_setup_timeout);
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "nats_credentials", prefix + "nats_credentials", p.nats_credentials); !st) {
    return base::Fail(st.error());
  }
  return p;
}

base::Result<file> DecodeFile(const YAML::Node& doc) {
  file f;
  // An undefined or null document, such as a missing file or one holding only comments, decodes to
  // an empty record and is not an error.
  if (!doc || doc.IsNull()) return f;
  auto members = LowerMembers(doc, "");
  if (!members) return base::Fail(members.error());
  if (auto st = DecodeString(*members, "default_cwd", "default_cwd", f.default_cwd); !st) {
    return base::Fail(st.error());
  }
  if (auto st = DecodeString(*members, "max_turns", "max_turns", f.max_turns); !st) return base::Fail(st.error());
  const YAML::Node* profiles = Find(*members, "profiles");
  if (!profiles || profiles->IsNull()) return f;
  if (!profiles->IsMap()) return base::Fail(ShapeError("profiles", "a map", *profiles));
  auto names = LowerMembers(*profiles, "profiles");
  if (!names) return base::Fail(names.error());
  for (const auto& [name, node] : *names) {
    auto p = DecodeProfile(node, name);
    // One bad profile fails the whole file, even when a different profile would have been
    // selected.
    if (!p) return base::Fail(p.error());
    f.profiles[name] = std::move(*p);
  }
  return f;
}

// The whole file, or nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadWhole(const std::string& path) {
  auto content = base::ReadFile(path);
  if (content) return std::optional<std::string>(std::move(*content));
  const base::FileError* e = base::As<base::FileError>(content.error());
  // Only a failed open with ENOENT counts as a missing file. Other failures, such as a denied
  // permission, are reported, so existing settings are not silently replaced by defaults.
  if (e->op == "open" && e->errnum == ENOENT) return std::optional<std::string>();
  return base::Fail(base::ErrnoError(e->errnum));
}

// The YAML document of the file; a missing file reads as an empty document.
base::Result<YAML::Node> ReadDocument(const std::string& path) {
  auto content = ReadWhole(path);
  if (!content) return base::Fail(content.error());
  if (!*content) return YAML::Node();
  try {
    YAML::Node doc = YAML::Load(**content);
    // A null document is let through because an empty file is allowed; a bare text or a list at
    // the top level is refused here, before LowerMembers would iterate it as a map.
    if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) {
      return base::Fail(std::string("While parsing config: the document is ") + KindName(doc) + ", not a map");
    }
    return doc;
  } catch (const YAML::Exception& e) {
    return base::Fail(std::string("While parsing config: ") + e.what());
  }
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Case does not matter, and an empty text, meaning that the profile does not set it, selects core.
// The error quotes the text as it was written.
base::Result<DeliveryMode> ParseDelivery(std::string_view text) {
  const std::string lower = base::AsciiLower(text);
  if (lower.empty() || lower == "core") return DeliveryMode::Core;
  if (lower == "durable") return DeliveryMode::Durable;
  return base::Fail("delivery " + base::Quote(text) + " is neither \"core\" nor \"durable\"");
}

// The names returned here are ones that ParseDelivery accepts, so a mode survives being written
// and read back.
std::string_view DeliveryName(DeliveryMode d) { return d == DeliveryMode::Durable ? "durable" : "core"; }

// Adds up number and unit pairs until the text is used up: "1h30m" is 3,600,000 + 1,800,000 =
// 5,400,000 ms. Units may repeat and come in any order, but each number needs one, so "90" is
// refused. Fractions are refused too: "1.5h" stops at the dot, which is not a unit.
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return base::Fail(base::Quote(text) + " is not a duration such as \"10m\", \"90s\" or \"1h30m\""); };
  if (text.empty()) return bad();
  std::chrono::milliseconds total{0};
  std::string_view rest = text;
  while (!rest.empty()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The upper bound keeps the multiplication below in range: 1,000,000,000 hours is 3.6e15 ms,
    // which fits in 64 bits. from_chars accepts a minus sign, hence the separate test for negative
    // numbers.
    if (ec != std::errc() || end == rest.data() || n < 0 || n > 1'000'000'000) return bad();
    rest.remove_prefix(size_t(end - rest.data()));
    int64_t unit_ms = 0;
    // Has to be tested before "m"; otherwise "5ms" would be read as five minutes followed by a
    // stray "s" and be refused.
    if (rest.starts_with("ms")) {
      unit_ms = 1;
      rest.remove_prefix(2);
    } else if (rest.starts_with("s")) {
      unit_ms = 1000;
      rest.remove_prefix(1);
    } else if (rest.starts_with("m")) {
      unit_ms = 60'000;
      rest.remove_prefix(1);
    } else if (rest.starts_with("h")) {
      unit_ms = 3'600'000;
      rest.remove_prefix(1);
    } else {
      return bad();
    }
    total += std::chrono::milliseconds(n * unit_ms);
  }
  // Zero is refused, so "0s" is not a way to switch a limit off.
  if (total.count() <= 0) return bad();
  return total;
}

// Without a requested name the choice is made only when it is unambiguous. A requested name is
// compared exactly, and Load passes names that were lower-cased while decoding. The path is used
// only in the messages.
base::Result<std::string> selectProfile(const std::map<std::string, profile>& profiles, const std::string& want,
                                        const std::string& path) {
  std::vector<std::string> names;
  for (const auto& [name, p] : profiles) names.push_back(name);
  std::sort(names.begin(), names.end());
  if (!want.empty()) {
    if (profiles.contains(want)) return want;
    return base::Fail("unknown profile " + base::Quote(want) + "; " + path + " defines " + JoinNames(names));
  }
  if (names.size() == 1) return names[0];
  return base::Fail(path + " defines " + std::to_string(names.size()) + " profiles (" + JoinNames(names) +
                    "); choose one with --profile");
}

// Builds "<profile>-<host>" with whitespace, dots and wildcards turned into dashes: profile
// "my.agent" on host "pc.local" gives "my-agent-pc-local". Empty inputs become "acp" and
// "unknown", so neither half is missing.
std::string DeriveBridgeIDForHost(std::string_view profile_name, std::string_view host) {
  auto map = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      // Dots separate the tokens of a NATS subject, and "*" and ">" are its wildcards; left in,
      // they would make the ID more than one plain token.
      if (c == '\t' || c == ' ' || c == '*' || c == '.' || c == '>') c = '-';
    }
    return out;
  };
  std::string base = profile_name.empty() ? "acp" : std::string(profile_name);
  std::string h = host.empty() ? "unknown" : std::string(host);
  return map(base) + "-" + map(h);
}

std::string DeriveBridgeID(std::string_view profile_name) {
  return DeriveBridgeIDForHost(profile_name, base::HostName());
}

base::Result<Config> Load(const std::string& config_dir, const std::string& profile_name) {
  auto dir = usersession::ResolveDir(config_dir);
  if (!dir) return base::Fail(base::Wrap(dir.error(), "resolve config dir"));
  std::string path = base::JoinPath(*dir, kFileName);

  auto doc = ReadDocument(path);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "read " + path));
  // A placeholder, needed because the value is assigned inside the try block; both the normal path
  // and the handler replace it.
  base::Result<file> f = base::Fail("not decoded");
  try {
    f = DecodeFile(*doc);
  } catch (const YAML::Exception& e) {
    f = base::Fail(e.what());
  }
  if (!f) return base::Fail(base::Wrap(f.error(), "parse " + path));

  // Makes the environment work for this key even when the file does not mention it or does not
  // exist. The keys inside a profile have no such second lookup, so their variables take effect
  // only when the file names the key.
  if (f->default_cwd.empty()) {
    if (auto v = EnvOverride("default_cwd")) f->default_cwd = *v;
  }
  if (f->max_turns.empty()) {
    if (auto v = EnvOverride("max_turns")) f->max_turns = *v;
  }
  // Comes before the selection, so selectProfile has at least one name to choose from, and a
  // machine without a settings file still gets the built-in profile.
  if (f->profiles.empty()) f->profiles.emplace(std::string(kBuiltinProfile), profile{});

  auto name = selectProfile(f->profiles, profile_name, path);
  if (!name) return base::Fail(name.error());
  // A reference into f, which therefore has to stay alive and unchanged until the end; the
  // duration table below refers to the texts in p.
  const profile& p = f->profiles.at(*name);

  Config cfg;
  cfg.Profile = *name;
  cfg.BridgeID = p.bridge_id;
  cfg.DefaultCwd = p.default_cwd;
  cfg.Agent = AgentConfig{p.command, p.args, p.env, p.auth_method};
  cfg.ConfigDir = *dir;

  // The profile's own directory wins; the file-wide one is used only when the profile has none.
  if (cfg.DefaultCwd.empty()) cfg.DefaultCwd = f->default_cwd;
  if (!f->max_turns.empty()) {
    int n = 0;
    auto [end, ec] = std::from_chars(f->max_turns.data(), f->max_turns.data() + f->max_turns.size(), n);
    // The comparison with the end of the text refuses trailing characters: "8x" parses as 8 but
    // stops before the x. An empty max_turns does not get here and keeps the default of Config.
    if (ec != std::errc() || end != f->max_turns.data() + f->max_turns.size() || n < 1 || n > 65536) {
      return base::Fail("max_turns " + base::Quote(f->max_turns) + " in " + path +
                        " is not a whole number from 1 to 65536");
    }
    cfg.MaxTurns = n;
  }
  auto delivery = ParseDelivery(p.delivery);
  if (!delivery) return base::Fail(base::Wrap(delivery.error(), "profile " + base::Quote(cfg.Profile) + " in " + path));
  cfg.Delivery = *delivery;
  struct duration {
    const char* key;
    const std::string& text;
    // A reference into cfg, so assigning through it sets the matching Config field even though the
    // loop variable is const.
    std::chrono::milliseconds& out;
  };
  for (const duration& d : {duration{"max_prompt_age", p.max_prompt_age, cfg.MaxPromptAge},
                            duration{"cancel_grace", p.cancel_grace, cfg.CancelGrace},
                            duration{"session_setup_timeout", p.session_setup_timeout, cfg.SessionSetup}}) {
    // An unset duration keeps the default that Config already holds.
    if (d.text.empty()) continue;
    auto v = ParseDuration(d.text);
    if (!v) {
      return base::Fail(
          base::Wrap(v.error(), std::string(d.key) + " of profile " + base::Quote(cfg.Profile) + " in " + path));
    }
    d.out = *v;
  }
  cfg.NATSCredentials = p.nats_credentials;
  // Derived only when the profile sets no bridge_id. An ID that was set is not rewritten; if it
  // holds a dot or a space, the check below refuses it.
  if (cfg.BridgeID.empty()) cfg.BridgeID = DeriveBridgeID(cfg.Profile);
  // Has to run before the check for a missing command. The whole AgentConfig is replaced, so args
  // and env given without a command are not used.
  if (cfg.Agent.Command.empty() && cfg.Profile == kBuiltinProfile) {
    // The sign-in choice is kept: it does not depend on how the agent is started.
    cfg.Agent = AgentConfig{"npx", {"-y", "@agentclientprotocol/claude-agent-acp"}, {}, p.auth_method};
  }
  // Applies to configured and derived IDs alike.
  if (!natsbus::ValidBridgeID(cfg.BridgeID)) {
    return base::Fail("bridge_id " + base::Quote(cfg.BridgeID) + " for profile " + base::Quote(cfg.Profile) +
                      " is not a valid NATS subject token (no dots, spaces, or wildcards)");
  }
  if (cfg.Agent.Command.empty()) {
    return base::Fail("profile " + base::Quote(cfg.Profile) + " has no agent command; set profiles." + cfg.Profile +
                      ".command in " + path);
  }
  // Only a warning, because a conversation may bring its own directory. By now the profile, the
  // file and the environment have all been consulted.
  if (cfg.DefaultCwd.empty()) {
    logging::L().Warn("profile has no default_cwd; conversations without their own working directory will fail",
                      {logging::Str("profile", cfg.Profile)});
  }
  return cfg;
}

}  // namespace mirn::config
