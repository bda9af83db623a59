// Notes and profiles of whole feed documents in nip01 mode: media lines with their imeta tags,
// hashtags, URLs resolved the way a browser would, profiles without stand-ins, believable dates.
#include <gtest/gtest.h>

#include <string>

#include "feeds/date_reader.h"
#include "feeds/feed_reader.h"
#include "feeds/nip01_conversion.h"
#include "feeds/note_media.h"

namespace feeds::nip01 {
namespace {

const nostr::Timestamp kSeen = nostr::Timestamp::FromUnix(1700000000);

Feed read(const std::string& document) {
  auto feed = readFeed(document);
  EXPECT_TRUE(feed) << (feed ? "" : feed.error().message());
  return feed ? *feed : Feed{};
}

nostr::Tags tagsOf(const nostr::Event& note, std::string_view name) {
  nostr::Tags found;
  for (const nostr::Tag& tag : note.tags) {
    if (!tag.empty() && tag[0] == name) found.push_back(tag);
  }
  return found;
}

std::string rss(const std::string& channel) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:media=\"http://search.yahoo.com/mrss/\""
         " xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\""
         " xmlns:content=\"http://purl.org/rss/1.0/modules/content/\"><channel>" +
         channel + "</channel></rss>";
}

TEST(Nip01Media, EachKindReachesTheNoteWithItsImeta) {
  struct Case {
    const char* name;
    std::string feedURL;
    std::string document;
    std::string content;
    nostr::Tags imeta;
  };
  const Case cases[] = {
      {"podcast: an mp3 enclosure and the episode's iTunes image",
       "https://pod.example/feed.xml",
       rss("<title>Pod</title><link>https://pod.example/</link><item><title>Episode 1</title>"
           "<description>We talk.</description><link>https://pod.example/1</link>"
           "<enclosure url=\"https://cdn.example/1.mp3\" length=\"31337\" type=\"audio/mpeg\"/>"
           "<itunes:image href=\"https://cdn.example/1.jpg\"/></item>"),
       "Episode 1\n\nWe talk.\n\nhttps://pod.example/1\n\nhttps://cdn.example/1.jpg\n"
       "https://cdn.example/1.mp3",
       {{"imeta", "url https://cdn.example/1.jpg", "m image/jpeg"},
        {"imeta", "url https://cdn.example/1.mp3", "m audio/mpeg", "size 31337"}}},
      {"video: a Media RSS group with a thumbnail (as video sites write it)",
       "https://video.example/feeds/videos.xml",
       "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\" "
       "xmlns:media=\"http://search.yahoo.com/mrss/\"><title>Channel</title><entry>"
       "<title>Launch</title><link rel=\"alternate\" href=\"https://video.example/watch?v=1\"/>"
       "<media:group><media:title>Launch day</media:title>"
       "<media:content url=\"https://video.example/v/1\" type=\"application/x-shockwave-flash\" "
       "width=\"640\" height=\"390\"/><media:content url=\"https://video.example/1.mp4\" "
       "type=\"video/mp4\" fileSize=\"1000\"/><media:thumbnail "
       "url=\"https://i.video.example/vi/1/hqdefault.jpg\" width=\"480\" height=\"360\"/>"
       "<media:description>A rocket.</media:description></media:group></entry></feed>",
       "Launch\n\nhttps://video.example/watch?v=1\n\nhttps://i.video.example/vi/1/hqdefault.jpg\n"
       "https://video.example/1.mp4",
       {{"imeta", "url https://i.video.example/vi/1/hqdefault.jpg", "m image/jpeg", "dim 480x360",
         "alt Launch day"},
        {"imeta", "url https://video.example/1.mp4", "m video/mp4", "size 1000",
         "alt Launch day"}}},
      {"blog: the first image of the content, resolved against the channel's link",
       "https://blog.example/feed/",
       rss("<title>Blog</title><link>https://blog.example/posts/</link><item><title>Post</title>"
           "<content:encoded><![CDATA[<p>Intro</p><img src=\"img/a.png\" alt=\"A &amp; B\" "
           "width=\"800\" height=\"600\"><img src=\"img/b.png\">]]></content:encoded>"
           "<link>2024/post</link></item>"),
       "Post\n\nIntro\n\nhttps://blog.example/posts/2024/post\n\n"
       "https://blog.example/posts/img/a.png",
       {{"imeta", "url https://blog.example/posts/img/a.png", "m image/png", "dim 800x600",
         "alt A & B"}}},
      {"news: media:content by medium, an image enclosure, one image in two sizes",
       "https://news.example/rss",
       rss("<title>News</title><item><title>Storm</title><media:content "
           "url=\"https://news.example/s.webp\" medium=\"image\" width=\"1200\" height=\"800\"/>"
           "<enclosure url=\"https://news.example/s2.jpg\" type=\"image/jpeg\" length=\"0\"/>"
           "<media:content width=\"140\" url=\"https://i.news.example/3000.jpg?w=140&amp;s=a\">"
           "<media:credit>Photograph</media:credit></media:content><media:content width=\"460\" "
           "url=\"https://i.news.example/3000.jpg?w=460&amp;s=b\"/></item>"),
       "Storm\n\nhttps://news.example/s.webp\nhttps://news.example/s2.jpg\n"
       "https://i.news.example/3000.jpg?w=460&s=b",
       {{"imeta", "url https://news.example/s.webp", "m image/webp", "dim 1200x800"},
        {"imeta", "url https://news.example/s2.jpg", "m image/jpeg"},
        {"imeta", "url https://i.news.example/3000.jpg?w=460&s=b", "m image/jpeg"}}},
      {"JSON Feed: image, banner image and an audio attachment",
       "https://json.example/feed.json",
       R"({"version":"https://jsonfeed.org/version/1.1","title":"J","items":[{"id":"1",)"
       R"("title":"Song","url":"https://json.example/1","image":"https://json.example/1.png",)"
       R"("banner_image":"https://json.example/b.png","attachments":[{"url":)"
       R"("https://json.example/1.ogg","mime_type":"audio/ogg","size_in_bytes":77},)"
       R"({"url":"https://json.example/1.pdf","mime_type":"application/pdf"}]}]})",
       "Song\n\nhttps://json.example/1\n\nhttps://json.example/1.png\nhttps://json.example/b.png\n"
       "https://json.example/1.ogg",
       {{"imeta", "url https://json.example/1.png", "m image/png"},
        {"imeta", "url https://json.example/b.png", "m image/png"},
        {"imeta", "url https://json.example/1.ogg", "m audio/ogg", "size 77"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Feed feed = read(c.document);
    ASSERT_EQ(feed.Items.size(), 1u);
    const nostr::Event note = itemToTextNote("pk", c.feedURL, feed.Items[0], kSeen);
    EXPECT_EQ(note.content, c.content);
    EXPECT_EQ(tagsOf(note, "imeta"), c.imeta);
  }
}

TEST(Nip01Media, HostileMediaListsAreBounded) {
  std::string items = "<title>Many</title><item><title>x</title>";
  for (int i = 0; i < 5000; ++i) {
    items += "<media:thumbnail url=\"https://cdn.example/" + std::to_string(i) + ".jpg\"/>";
  }
  items += "</item><item><title>y</title>";
  items += "<enclosure url=\"javascript:alert(1)\" type=\"audio/mpeg\"/>";
  items += "<enclosure url=\"https://cdn.example/" + std::string(5000, 'a') +
           ".mp3\" type=\"audio/mpeg\"/><media:content url=\"data:image/png;base64,AA\" "
           "width=\"99999999999999999999\" medium=\"image\"/></item>";
  const Feed feed = read(rss(items));
  ASSERT_EQ(feed.Items.size(), 2u);
  EXPECT_EQ(feed.Items[0].Media.size(), kMaxItemMedia);
  const nostr::Event many = itemToTextNote("pk", "https://f.example/", feed.Items[0], kSeen);
  EXPECT_EQ(tagsOf(many, "imeta").size(), kMaxItemMedia);
  const nostr::Event odd = itemToTextNote("pk", "https://f.example/", feed.Items[1], kSeen);
  EXPECT_EQ(odd.content, "y");
  EXPECT_TRUE(tagsOf(odd, "imeta").empty());
}

TEST(Nip01Media, CategoriesBecomeLowerCaseOneWordHashtags) {
  const Feed feed = read(rss(
      "<title>T</title><item><title>x</title><category>Machine Learning</category>"
      "<category>#Rust, C++</category><category>rust</category><category>  </category></item>"));
  ASSERT_EQ(feed.Items.size(), 1u);
  const nostr::Event note = itemToTextNote("pk", "https://f.example/", feed.Items[0], kSeen);
  EXPECT_EQ(tagsOf(note, "t"), (nostr::Tags{{"t", "machinelearning"}, {"t", "rust"}, {"t", "c"}}));
  const Feed atom = read(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry><title>x</title>"
      "<category term=\"Release\"/></entry></feed>");
  ASSERT_EQ(atom.Items.size(), 1u);
  EXPECT_EQ(tagsOf(itemToTextNote("pk", "https://f.example/", atom.Items[0], kSeen), "t"),
            (nostr::Tags{{"t", "release"}}));
}

TEST(Nip01Urls, RelativeReferencesResolveAsInABrowser) {
  struct Case {
    const char* name;
    const char* documentURL;
    const char* base;
    const char* reference;
    const char* resolved;
  };
  const Case cases[] = {
      {"a release feed's root-relative link", "https://github.com/gulpjs/gulp/releases.atom",
       "https://github.com/gulpjs/gulp/releases", "/gulpjs/gulp/releases/tag/v3.9.0",
       "https://github.com/gulpjs/gulp/releases/tag/v3.9.0"},
      {"against the document's link", "https://f.example/feed.xml", "https://www.example/blog/",
       "feed_logo.jpg", "https://www.example/blog/feed_logo.jpg"},
      {"no base: against the feed's URL", "https://f.example/rss/feed.xml", "", "../blog/",
       "https://f.example/blog/"},
      {"a relative base resolves against the feed's URL first", "https://f.example/a/feed.xml",
       "/b/", "c.png", "https://f.example/b/c.png"},
      {"absolute stays", "https://f.example/", "https://base.example/", "https://x.example/y",
       "https://x.example/y"},
      {"protocol-relative", "https://f.example/", "", "//cdn.example/p.jpg",
       "https://cdn.example/p.jpg"},
      {"unparsable stays as written", "https://f.example/", "", "a b%zz", "a b%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(absoluteURL(c.documentURL, c.base, c.reference), c.resolved);
  }
  const Feed atom = read(
      "<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:base=\"https://base.example/root/\">"
      "<link href=\"/site/\"/><entry xml:base=\"posts/\"><title>x</title>"
      "<link href=\"one.html\"/><content type=\"html\">&lt;img src=\"i.png\"&gt;</content>"
      "</entry></feed>");
  ASSERT_EQ(atom.Items.size(), 1u);
  EXPECT_EQ(noteContent(atom.Items[0], "https://f.example/atom"),
            "x\n\nhttps://base.example/root/posts/one.html\n\n"
            "https://base.example/root/posts/i.png");
}

TEST(Nip01Profile, NameLinkPictureAndNip05AsClientsExpect) {
  struct Case {
    const char* name;
    std::string document;
    std::string nip05;
    std::string content;
  };
  const Case cases[] = {
      {"no title: the feed's host; relative picture and website resolved",
       rss("<link>/blog/</link><description>About &lt;b&gt;us&lt;/b&gt;</description>"
           "<image><url>feed_logo.jpg</url></image>"),
       "",
       R"({"about":"About us","name":"f.example",)"
       R"("picture":"https://www.f.example/blog/feed_logo.jpg",)"
       R"("website":"https://www.f.example/blog/","bot":true})"},
      {"a subtitle is no website, an empty picture is none",
       rss("<title>Show</title><itunes:subtitle>The best show</itunes:subtitle>"
           "<image><url></url></image>"),
       "show@relay.example",
       R"({"about":"","name":"Show","nip05":"show@relay.example","bot":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Feed feed = read(c.document);
    const nostr::Event profile =
        feedToSetMetadata("pk", feed, kSeen, "https://www.f.example/rss/feed.xml", c.nip05);
    EXPECT_EQ(profile.content, c.content);
  }
}

TEST(Nip01Dates, ImplausibleDatesAreUndatedAndZonesReadInAnyCase) {
  const DateRules rules{.northAmericanZones = true, .anyCaseZones = true, .comments = true};
  struct Case {
    const char* text;
    int64_t unix;
  };
  const Case cases[] = {
      {"Mon, 01 Jan 2024 10:00:00 pdt", 1704128400},
      {"Mon, 01 Jan 2024 10:00:00 pDt", 1704128400},
      {"Mon, 01 Jan 2024 10:00:00 Est", 1704121200},
      {"Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", 1057049557},
      {"Tue, 1 Jul 2003 10:52:37 +0200 (a (nested) \\) comment)", 1057049557},
      {"Tue,\r\n 1 Jul 2003\r\n\t10:52:37   +0200", 1057049557},
      {"(sent) Tue, 1 Jul 2003 10:52:37 GMT", 1057056757},
      {"2024-01-01T10:00:00Z", 1704103200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto date = parseFeedDate(c.text, rules);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->Unix(), c.unix);
  }
  // Without the rules (classic), these read as before: as UTC, or not at all.
  EXPECT_EQ(parseFeedDateInLocalZone("Mon, 01 Jan 2024 10:00:00 pdt", "UTC"),
            nostr::Timestamp::FromUnix(1704103200));
  EXPECT_EQ(parseFeedDateInLocalZone("Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", "UTC"), std::nullopt);

  const nostr::Timestamp before1970 = nostr::Timestamp::FromUnix(-86400);
  const nostr::Timestamp tomorrowAndMore = nostr::Timestamp::FromUnix(kSeen.Unix() + 86401);
  const nostr::Timestamp withinADay = nostr::Timestamp::FromUnix(kSeen.Unix() + 86400);
  EXPECT_EQ(itemToTextNote("pk", "u", {.PublishedAt = before1970}, kSeen).created_at, kSeen);
  EXPECT_EQ(itemToTextNote("pk", "u", {.PublishedAt = tomorrowAndMore}, kSeen).created_at, kSeen);
  EXPECT_EQ(itemToTextNote("pk", "u", {.PublishedAt = withinADay}, kSeen).created_at, withinADay);
  EXPECT_EQ(
      itemToTextNote("pk", "u", {.PublishedAt = before1970, .UpdatedAt = kSeen}, kSeen).created_at,
      kSeen);
  EXPECT_EQ(feedToSetMetadata("pk", {.PublishedAt = before1970}, kSeen).created_at, kSeen);
}

TEST(Nip01Note, NoteLengthCountsCharactersAndCutsAfterAWord) {
  const FeedItem item{.Title = "Satellite news",
                      .Description = "<p>The satellite reached its orbit today.</p>",
                      .Link = "https://n.example/1"};
  EXPECT_EQ(noteContent(item, "", 28), "Satellite news\n\nThe\xE2\x80\xA6\n\nhttps://n.example/1");
  EXPECT_EQ(noteContent(item, "", 40),
            "Satellite news\n\nThe satellite reached\xE2\x80\xA6\n\nhttps://n.example/1");
  EXPECT_EQ(noteContent(item, "", 1000),
            "Satellite news\n\nThe satellite reached its orbit today.\n\nhttps://n.example/1");
}

}  // namespace
}  // namespace feeds::nip01
