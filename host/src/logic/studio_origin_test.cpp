#include "studio_origin.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(MediaCaptureDecision, OnlyTheStudioOriginIsGranted) {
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
    EXPECT_EQ(media_capture_decision(studio, c.requester), c.decision)
        << c.requester.scheme << "://" << c.requester.host << ":" << c.requester.port;
  }
  // With no studio origin (an address that did not parse), nothing is granted.
  EXPECT_EQ(media_capture_decision(Origin{}, Origin{}), MediaCaptureDecision::Prompt);
}

TEST(StudioUrl, OptionThenEnvironmentThenServedPage) {
  EXPECT_EQ(studio_url("https://a.example/", "https://b.example/", "http://127.0.0.1:9"),
            "https://a.example/");
  EXPECT_EQ(studio_url(std::nullopt, "https://b.example/", "http://127.0.0.1:9"),
            "https://b.example/");
  EXPECT_EQ(studio_url(std::string(""), std::string(""), "http://127.0.0.1:9"),
            "http://127.0.0.1:9/?desktop=1");
}

}  // namespace
}  // namespace korvex
