/*
 * Runs the session file's load, encode and save functions against real files in temporary
 * directories, so modes, renames and system errors come from the kernel. Loading is checked for
 * its three outcomes: not logged in, a parse or file error, and a filled record. Saving is checked
 * for the exact bytes, the modes left behind and, after a failure, an untouched old file with no
 * temporary beside it. Tests that change the process umask or a directory's mode put it back
 * before asserting, since a failed ASSERT returns from the test at once.
 */
#include "common/usersession/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/tempdir.hpp"

namespace mirn::usersession {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Looks at one directory without descending, so the caller must pass the directory that holds the
// save target: a temporary file has to sit beside it for the rename to work.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name.starts_with("config.json.tmp-")) out.push_back(name);
  }
  return out;
}

using testsupport::ModeOf;

TEST(SessionFileTest, NotLoggedInCases) {
  TempDir dir;
  EXPECT_TRUE(base::Is(LoadFrom(dir / "config.json").error(), ErrNotConfigured));
  // All four texts are valid JSON without a usable token. A top-level null and a null member count
  // as absent, not as a wrong type, so they end in the same error as the missing file above.
  for (const char* text : {"{}", "null", R"({"access_token":"","brain_url":"x"})", R"({"access_token":null})"}) {
    WriteFile(dir / "config.json", text);
    auto cfg = LoadFrom(dir / "config.json");
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(base::Is(cfg.error(), ErrNotConfigured)) << text;
    EXPECT_EQ(cfg.error().message(), "not logged in \u2014 run: mirn login");
  }
}

// The counterpart of the cases above: here the text is broken or a member has the wrong type, and
// the user must not be told merely to log in.
TEST(SessionFileTest, ParseFailuresAreWorded) {
  TempDir dir;
  // The two expiry cases carry a good token, so a bad expiry alone is enough to fail the load. The
  // last text is an empty file, which is a parse error, while "{}" means not logged in.
  for (const char* text : {"{", "[1]", R"({"access_token":5})", R"({"access_token":"a","expiry":"tomorrow"})",
                           R"({"access_token":"a","expiry":0})", ""}) {
    WriteFile(dir / "config.json", text);
    auto cfg = LoadFrom(dir / "config.json");
    ASSERT_FALSE(cfg) << text;
    EXPECT_TRUE(cfg.error().message().starts_with("parse config: ")) << cfg.error().message();
  }
}

TEST(SessionFileTest, UnreadableFileGivesSystemErrorNamingPath) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  WriteFile(dir / "config.json", R"({"access_token":"a"})");
  // Mode 0 makes the open itself fail. Root bypasses file modes, hence the skip above.
  chmod((dir / "config.json").c_str(), 0);
  auto cfg = LoadFrom(dir / "config.json");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "open " + (dir / "config.json") + ": permission denied");
}

TEST(SessionFileTest, LoadsMembersAndFillsDefaultBackendOnlyInMemory) {
  TempDir dir;
  const std::string path = dir / "config.json";
  // Leaves out brain_url and adds an empty forgejo_url, unknown members and an expiry with a
  // fraction and an offset, each of which is followed up below.
  WriteFile(path, R"({"nats_url":"nats://n:4222","issuer":"https://id","client_id":"cli","access_token":"AT",
      "refresh_token":"RT","expiry":"2030-01-02T03:04:05.5+01:00","user_id":"u1","forgejo_url":"",
      "future_member":{"x":1},"expiry_extra":null})");
  auto cfg = LoadFrom(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->BrainURL, MIRN_DEFAULT_BRAIN_URL);
  EXPECT_EQ(cfg->AccessToken, "AT");
  // The offset is kept as written; the time is not turned into its UTC form, 02:04:05.5Z.
  EXPECT_EQ(base::FormatRFC3339(cfg->Expiry), "2030-01-02T03:04:05.5+01:00");
  EXPECT_EQ(ReadFile(path).find("brain_url"), std::string::npos);

  // Saving the loaded record does put the default backend into the file, because SaveTo encodes
  // the record as it stands in memory.
  ASSERT_TRUE(SaveTo(path, *cfg));
  const std::string want = std::string("{\n") + "  \"brain_url\": \"" MIRN_DEFAULT_BRAIN_URL
                                                "\",\n"
                                                "  \"nats_url\": \"nats://n:4222\",\n"
                                                "  \"issuer\": \"https://id\",\n"
                                                "  \"client_id\": \"cli\",\n"
                                                "  \"access_token\": \"AT\",\n"
                                                "  \"refresh_token\": \"RT\",\n"
                                                "  \"expiry\": \"2030-01-02T03:04:05.5+01:00\",\n"
                                                "  \"user_id\": \"u1\"\n"
                                                "}";
  EXPECT_EQ(ReadFile(path), want);  // forgejo_url and the unknown member are gone
}

// Pins the layout byte for byte. Unset members such as nats_url are still written, as empty
// strings; only the two forgejo members may be left out, and here they are set to show their place
// at the end.
TEST(SessionFileTest, ExactFormatWithZeroTimeAndForgejoMembers) {
  Config cfg;
  cfg.BrainURL = "http://b";
  cfg.AccessToken = "a\"b";
  cfg.ForgejoURL = "https://git";
  cfg.ForgejoToken = "ft";
  EXPECT_EQ(EncodeConfig(cfg),
            "{\n  \"brain_url\": \"http://b\",\n  \"nats_url\": \"\",\n  \"issuer\": \"\",\n"
            "  \"client_id\": \"\",\n  \"access_token\": \"a\\\"b\",\n  \"refresh_token\": \"\",\n"
            "  \"expiry\": \"0001-01-01T00:00:00Z\",\n  \"user_id\": \"\",\n"
            "  \"forgejo_url\": \"https://git\",\n  \"forgejo_token\": \"ft\"\n}");
  // The year-1 text written for an unset expiry must read back as the zero time, or a session
  // without a known expiry would come back as one long expired.
  auto back = ParseConfig(EncodeConfig(cfg));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Expiry.IsZero());
  EXPECT_EQ(back->ForgejoToken, "ft");
}

TEST(SessionFileTest, SaveCreatesMissingDirectoriesPrivately) {
  TempDir dir;
  const std::string path = dir / "a/b/config.json";
  // With no mask the kernel takes nothing away from the requested modes, so the 0700 and 0600
  // below must come from the save itself.
  mode_t old = umask(0);  // a lax mask must not widen the modes
  Config cfg;
  cfg.AccessToken = "x";
  auto saved = SaveTo(path, cfg);
  umask(old);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // The second half starts from an existing file that is too open. chmod ignores the umask, so the
  // file really is 0644 before the save, and its replacement must not inherit that.
  old = umask(077);
  WriteFile(dir / "loose.json", "{}");
  chmod((dir / "loose.json").c_str(), 0644);
  saved = SaveTo(dir / "loose.json", cfg);
  umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(ModeOf(dir / "loose.json"), 0600u);
  EXPECT_TRUE(TempLeftovers(dir.path()).empty());
}

TEST(SessionFileTest, FailedSaveLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "config.json";
  WriteFile(path, R"({"access_token":"old"})");
  Config cfg;
  cfg.AccessToken = "new";

  // Rename onto a directory fails after the temporary file was written.
  std::filesystem::create_directory(dir / "sub");
  // rename(2) cannot put a plain file over a directory, and the file inside keeps this one from
  // being empty. The failure thus comes at the last step, when there is a temporary file to clean
  // up.
  std::filesystem::create_directory(dir / "sub/config.json");
  WriteFile(dir / "sub/config.json/keep", "x");
  auto st = SaveTo(dir / "sub/config.json", cfg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(TempLeftovers(dir / "sub").empty());

  // A directory where the parent should be: nothing can be created.
  WriteFile(dir / "plain", "x");
  EXPECT_FALSE(SaveTo(dir / "plain/config.json", cfg));

  // Root may write into a directory whatever its mode, so this case would not fail for it.
  if (geteuid() != 0) {
    // A read-only directory: the temporary file cannot be created.
    chmod(dir.path().c_str(), 0500);
    st = SaveTo(path, cfg);
    // Put back before the assertions, so that a failing one does not leave a directory whose
    // entries cannot be removed.
    chmod(dir.path().c_str(), 0700);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("permission denied"), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(ReadFile(path), R"({"access_token":"old"})");
  EXPECT_TRUE(TempLeftovers(dir.path()).empty());
}

TEST(SessionFileTest, FilesNoSessionFileCanBeAreRefused) {
  TempDir dir;
  const std::string path = dir / "config.json";
  // The first content is valid JSON with a token, 29 bytes of it around 1048576 bytes of padding,
  // so only its size can be the reason for refusal. The other two write the control characters as
  // JSON escapes: the text parses, and they appear only in the decoded token.
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"over 1 MiB", R"({"access_token":"a","pad":")" + std::string(kMaxSessionFileBytes, 'x') + "\"}",
       path + " is larger than 1 MiB"},
      {"a token with CR and LF", "{\"access_token\":\"a\\r\\nX-Evil: 1\"}",
       "parse config: the access token holds control characters, which no header can carry"},
      {"a token with NUL", "{\"access_token\":\"a\\u0000b\"}",
       "parse config: the access token holds control characters, which no header can carry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    auto cfg = LoadFrom(path);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.error);
  }
  std::filesystem::remove(path);
  // A directory can be opened for reading, so it takes the file-type check to refuse it.
  std::filesystem::create_directory(path);
  EXPECT_EQ(LoadFrom(path).error().message(), path + " is not a regular file");
}

TEST(SessionFileTest, SaveIsRefusedInADirectoryOthersMayWrite) {
  TempDir dir;
  Config cfg;
  cfg.AccessToken = "x";
  // Write permission for the group alone, for others alone, and for both with the sticky bit as on
  // /tmp: the sticky bit is no excuse.
  for (mode_t mode : {0770, 0707, 01777}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(dir.path().c_str(), mode), 0);
    auto st = SaveTo(dir / "config.json", cfg);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("is writable by other users"), std::string::npos) << st.error().message();
    // The refusal must come before anything is put in place, not after the rename.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  }
  // The same directory is accepted once its mode is 0700, which shows that the mode was the only
  // obstacle.
  ASSERT_EQ(chmod(dir.path().c_str(), 0700), 0);
  EXPECT_TRUE(SaveTo(dir / "config.json", cfg));
}

// A non-empty override decides the directory by itself, so the test needs no environment set up.
// The trailing slash of brain_url survives: loading does not tidy the URL.
TEST(SessionFileTest, PathAndLoadUseConfigDirectory) {
  TempDir dir;
  auto p = Path(dir.path());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, dir / "config.json");
  WriteFile(*p, R"({"access_token":"a","brain_url":"http://x/"})");
  auto cfg = Load(dir.path());
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->BrainURL, "http://x/");
}

}  // namespace
}  // namespace mirn::usersession
