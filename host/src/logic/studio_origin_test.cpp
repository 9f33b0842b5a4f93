/*
 * Tests the origin decisions, the choice of page address and the beat query against tables of
 * cases, and each failure prints the case that produced it.
 */
#include "studio_origin.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(MediaCaptureDecision, OnlyTheStudioOriginIsGranted) {
  // The reference origin; most rows below change one part of it.
  const Origin studio{"http", "127.0.0.1", 8123};
  struct Case {
    Origin requester;
    MediaCaptureDecision decision;
  };
  const Case cases[] = {
      {{"http", "127.0.0.1", 8123}, MediaCaptureDecision::Grant},
      {{"HTTP", "127.0.0.1", 8123}, MediaCaptureDecision::Grant},
      {{"https", "127.0.0.1", 8123}, MediaCaptureDecision::Prompt},
      {{"http", "localhost", 8123}, MediaCaptureDecision::Prompt},
      {{"http", "127.0.0.1", 8124}, MediaCaptureDecision::Prompt},
      {{"http", "127.0.0.1", 0}, MediaCaptureDecision::Prompt},
      {{"", "", 0}, MediaCaptureDecision::Prompt},
  };
  for (const Case& c : cases) {
    // The streamed message names the requester, since the loop alone would not say which row
    // failed.
    EXPECT_EQ(media_capture_decision(studio, c.requester), c.decision)
        << c.requester.scheme << "://" << c.requester.host << ":" << c.requester.port;
  }
  // With no studio origin (an address that did not parse), nothing is granted.
  EXPECT_EQ(media_capture_decision(Origin{}, Origin{}), MediaCaptureDecision::Prompt);
}

TEST(MediaCaptureDecision, AStudioPageWithAFrameOfAnotherOriginIsDenied) {
  // other differs from studio only in its port, which is enough to make it another origin.
  const Origin studio{"http", "127.0.0.1", 8123};
  const Origin other{"http", "127.0.0.1", 8124};
  struct Case {
    Origin page;
    bool other_origin_frame;
    MediaCaptureDecision decision;
  };
  // Only a studio page with no foreign frame is granted; a page of another origin prompts whether
  // or not a frame is loaded.
  const Case cases[] = {
      {studio, false, MediaCaptureDecision::Grant},
      {studio, true, MediaCaptureDecision::Deny},
      {other, false, MediaCaptureDecision::Prompt},
      {other, true, MediaCaptureDecision::Prompt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_capture_decision(studio, c.page, c.other_origin_frame), c.decision)
        << c.page.port << " frame=" << c.other_origin_frame;
  }
  // An empty studio origin leads to a prompt before the frame flag is looked at.
  EXPECT_EQ(page_capture_decision(Origin{}, Origin{}, false), MediaCaptureDecision::Prompt);
}

TEST(StudioUrl, OptionThenEnvironmentThenServedPage) {
  EXPECT_EQ(studio_url("https://a.example/", "https://b.example/", "http://127.0.0.1:9"),
            "https://a.example/");
  EXPECT_EQ(studio_url(std::nullopt, "https://b.example/", "http://127.0.0.1:9"),
            "https://b.example/");
  // Empty strings for both count as unset, so the result is the served origin followed by
  // "/?desktop=1".
  EXPECT_EQ(studio_url(std::string(""), std::string(""), "http://127.0.0.1:9"),
            "http://127.0.0.1:9/?desktop=1");
}

TEST(BeatQuery, PathIsEncodedSoThePageReadsItBack) {
  struct Case {
    const char* path;
    const char* encoded;
  };
  // Characters that would end the value, start another parameter or the
  // fragment, read as a space, or are not ASCII.
  const Case cases[] = {
      {"/music/beat.mp3", "%2Fmusic%2Fbeat.mp3"},
      {"/a b/c+d.wav", "%2Fa%20b%2Fc%2Bd.wav"},
      {"/x&autoload=0#f?.flac", "%2Fx%26autoload%3D0%23f%3F.flac"},
      {"/100%/k~_-.ogg", "%2F100%25%2Fk~_-.ogg"},
      {"/Sân khấu/Nổi.m4a", "%2FS%C3%A2n%20kh%E1%BA%A5u%2FN%E1%BB%95i.m4a"},
      {"", ""},
  };
  // For example, '/' becomes %2F, space %20 and '+' %2B, and â, bytes C3 A2, becomes %C3%A2, while
  // '~', '_', '-' and '.' stay as they are.
  for (const Case& c : cases) EXPECT_EQ(encode_query_value(c.path), c.encoded) << c.path;
}

TEST(BeatQuery, JoinsTheQueryBeforeAnyFragment) {
  struct Case {
    const char* url;
    const char* expected;
  };
  // The rows cover a query to extend, no query at all, a query ending in '?' or '&', a fragment,
  // and a '?' inside the fragment that must not be taken for the query.
  const Case cases[] = {
      {"http://127.0.0.1:9/?desktop=1", "http://127.0.0.1:9/?desktop=1&beat=%2Fb.wav&autoload=1"},
      {"http://127.0.0.1:9/", "http://127.0.0.1:9/?beat=%2Fb.wav&autoload=1"},
      {"https://studio.example/app?", "https://studio.example/app?beat=%2Fb.wav&autoload=1"},
      {"https://studio.example/app?x=1&", "https://studio.example/app?x=1&beat=%2Fb.wav&autoload=1"},
      {"https://studio.example/app#top", "https://studio.example/app?beat=%2Fb.wav&autoload=1#top"},
      {"https://studio.example/app?x=1#a?b", "https://studio.example/app?x=1&beat=%2Fb.wav&autoload=1#a?b"},
  };
  // Every row appends the same path, /b.wav, which is encoded as %2Fb.wav.
  for (const Case& c : cases) EXPECT_EQ(with_beat_query(c.url, "/b.wav"), c.expected) << c.url;
  // The served page's own address gains the beat after "desktop=1".
  EXPECT_EQ(with_beat_query(studio_url(std::nullopt, std::nullopt, "http://127.0.0.1:9"), "/m/x y.mp3"),
            "http://127.0.0.1:9/?desktop=1&beat=%2Fm%2Fx%20y.mp3&autoload=1");
}

}  // namespace
}  // namespace korvex
