/*
 * These tests build short cause chains and check both sides of them: the text a reader sees, and
 * what Is and As can still find underneath. They also cover the lower-casing of system texts and
 * the conversion of Fail's result to Status and Result.
 */
#include "common/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace mirn::base {
namespace {

const Error ErrThing = Error::Sentinel("thing failed");
// Sentinel allocates a new node per call, which is what separates this from ErrThing.
const Error ErrOther = Error::Sentinel("thing failed");  // same text, different identity

struct HTTPish {
  int status;
};

TEST(ErrorTest, WrapChainsTextAndKeepsSentinelFindable) {
  Error e = Wrap(Wrap(ErrThing, "open session"), "serve");
  EXPECT_EQ(e.message(), "serve: open session: thing failed");
  EXPECT_TRUE(Is(e, ErrThing));
  EXPECT_FALSE(Is(e, ErrOther)) << "sentinels compare by identity, not text";
  EXPECT_FALSE(Is(Error("thing failed"), ErrThing));
  ASSERT_TRUE(e.cause().has_value());
  EXPECT_EQ(e.cause()->message(), "open session: thing failed");
  EXPECT_FALSE(ErrThing.cause().has_value());
}

TEST(ErrorTest, WithCauseUsesWholeTextAndKeepsCause) {
  Error e = Error::WithCause("decode prompt payload: bad", ErrThing);
  EXPECT_EQ(e.message(), "decode prompt payload: bad");
  EXPECT_TRUE(Is(e, ErrThing));
}

TEST(ErrorTest, AsFindsRecordThroughWraps) {
  // The chain is four nodes long: "ensure", "list", the record, then ErrThing. As stops at the
  // third and Is goes on to the fourth.
  Error inner = Error::Record("http 503", HTTPish{503}, &ErrThing);
  Error outer = Wrap(Wrap(inner, "list"), "ensure");
  const HTTPish* rec = As<HTTPish>(outer);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->status, 503);
  EXPECT_TRUE(Is(outer, ErrThing)) << "the record's own cause stays in the chain";
  EXPECT_EQ(As<HTTPish>(ErrThing), nullptr);
  // A record is matched on its exact type, so asking for int skips the HTTPish one and ends with
  // nullptr.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(ErrorTest, ErrnoTextIsLowerCased) {
  EXPECT_EQ(ErrnoError(ENOENT).message(), "no such file or directory");
  EXPECT_EQ(ErrnoError(EACCES).message(), "permission denied");
}

TEST(ErrorTest, FailBuildsUnexpected) {
  Status st = Fail("plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "plain");
  // The wrapped sentinel must survive the move from Fail into the Result.
  Result<int> r = Fail(Wrap(ErrCanceled, "wait"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
}

}  // namespace
}  // namespace mirn::base
