/*
 * Pins the exact error texts of the attachment check and the exact bytes of the prompt's JSON. One
 * set of sample attachments serves both tests: the first runs them through a table of capability
 * sets, the second compares the written block list as a string, so a change in member order or
 * spacing fails too.
 */
#include "internal/agent/attachments.hpp"

#include <gtest/gtest.h>

namespace mirn::agent {
namespace {

const acp::Attachment kImage{.Type = "image", .MimeType = "image/png", .Data = "iVBORw0KGgo="};
const acp::Attachment kAudio{.Type = "audio", .MimeType = "audio/wav", .Data = "UklGRg=="};
const acp::Attachment kFile{.Type = "resource", .MimeType = "text/plain", .URI = "file:///w/a.txt", .Text = "hello"};
// Has no name, so its block must repeat the uri as the name.
const acp::Attachment kLink{.Type = "resource_link", .URI = "file:///w/b.txt"};

TEST(CheckAttachmentsTest, WhatTheAgentTakesAndWhatIsIncomplete) {
  const acp::PromptCapabilities none{};
  const acp::PromptCapabilities all{.Image = true, .Audio = true, .EmbeddedContext = true};
  struct Case {
    std::vector<acp::Attachment> attachments;
    acp::PromptCapabilities caps;
    std::string error;  // "" for none
  } cases[] = {
      {{}, none, ""},
      {{kLink}, none, ""},
      {{kImage, kAudio, kFile, kLink}, all, ""},
      {{kLink, kImage}, none, "agent does not accept image attachments"},
      {{kAudio}, {.Image = true, .EmbeddedContext = true}, "agent does not accept audio attachments"},
      {{kFile}, {.Image = true}, "agent does not accept embedded file attachments"},
      {{kImage, {.Type = "image", .Data = "x"}}, all, "attachment 2: image needs mime_type and data"},
      {{{.Type = "resource", .Text = "x"}}, all, "attachment 1: resource needs a uri"},
      {{{.Type = "resource_link"}}, none, "attachment 1: resource_link needs a uri"},
      {{{.Type = "video", .URI = "x"}}, all, "attachment 1: unknown type \"video\""},
  };
  // An error about a capability carries no position, while one about an incomplete attachment
  // counts from 1: the image without a MIME type after kImage is reported as attachment 2.
  for (const Case& c : cases) {
    auto st = CheckAttachments(c.attachments, c.caps);
    EXPECT_EQ(st ? "" : st.error().message(), c.error) << c.attachments.size() << " attachments";
  }
}

TEST(AppendPromptBlocksTest, TheQuestionThenOneBlockPerAttachment) {
  std::string out;
  // The quotes in the question check escaping, and the last link has a name of its own, which must
  // win over its uri.
  AppendPromptBlocks(out, "What is \"this\"?",
                     {kImage, kFile, kLink, {.Type = "resource_link", .URI = "u", .Name = "n"}});
  EXPECT_EQ(out, R"([{"type":"text","text":"What is \"this\"?"},)"
                 R"({"type":"image","mimeType":"image/png","data":"iVBORw0KGgo="},)"
                 R"({"type":"resource","resource":{"uri":"file:///w/a.txt","mimeType":"text/plain","text":"hello"}},)"
                 R"({"type":"resource_link","uri":"file:///w/b.txt","name":"file:///w/b.txt"},)"
                 R"({"type":"resource_link","uri":"u","name":"n"}])");
  std::string plain;
  AppendPromptBlocks(plain, "hi", {});
  EXPECT_EQ(plain, R"([{"type":"text","text":"hi"}])") << "today's prompt, byte for byte";
}

}  // namespace
}  // namespace mirn::agent
