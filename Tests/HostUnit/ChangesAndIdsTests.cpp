#include "ChangesPage.h"
#include "HttpServer.h"
#include "ResourceIds.h"

#include <gtest/gtest.h>

using namespace KestrumHost;

namespace
{
  std::vector<ChangeRecord> Changes(int64_t first, int64_t last)
  {
    std::vector<ChangeRecord> changes;
    for (int64_t seq = first; seq <= last; seq++)
    {
      ChangeRecord change;
      change.seq = seq;
      change.changeType = KestrumChangeType_NewInstance;
      change.resourceType = KestrumResourceType_Instance;
      change.resourceId = "id" + std::to_string(seq);
      change.date = "20240101T000000";
      changes.push_back(change);
    }
    return changes;
  }
}

TEST(ChangesPageTest, FullPageWithMoreToComeIsNotDone)
{
  // Three fetched for a limit of two: the third only tells that more exist.
  Json::Value page = FormatChangesPage(Changes(5, 7), 2, 0);
  ASSERT_EQ(2u, page["Changes"].size());
  EXPECT_FALSE(page["Done"].asBool());
  EXPECT_EQ(6, page["Last"].asInt64());
  const Json::Value& first = page["Changes"][0];
  EXPECT_EQ(5, first["Seq"].asInt64());
  EXPECT_EQ("NewInstance", first["ChangeType"].asString());
  EXPECT_EQ("Instance", first["ResourceType"].asString());
  EXPECT_EQ("id5", first["ID"].asString());
  EXPECT_EQ("/instances/id5", first["Path"].asString());
  EXPECT_EQ("20240101T000000", first["Date"].asString());
}

TEST(ChangesPageTest, LastPageIsDoneAndEmptyPagesKeepTheCursor)
{
  Json::Value exact = FormatChangesPage(Changes(1, 2), 2, 0);
  EXPECT_TRUE(exact["Done"].asBool());
  EXPECT_EQ(2, exact["Last"].asInt64());

  Json::Value empty = FormatChangesPage({}, 100, 0);
  EXPECT_TRUE(empty["Done"].asBool());
  EXPECT_EQ(0, empty["Last"].asInt64());
  EXPECT_TRUE(empty["Changes"].isArray());

  Json::Value pastTheEnd = FormatChangesPage({}, 100, 42);
  EXPECT_TRUE(pastTheEnd["Done"].asBool());
  EXPECT_EQ(42, pastTheEnd["Last"].asInt64());
}

TEST(ResourceIdsTest, DeterministicAndWellFormed)
{
  DicomIdentifiers ids{"patient", "1.2.3", "1.2.3.4", "1.2.3.4.5"};
  std::string id = DeriveInstanceId(ids);
  EXPECT_EQ(id, DeriveInstanceId(ids));
  EXPECT_TRUE(IsResourceId(id));
  EXPECT_EQ(44u, id.size());
  EXPECT_EQ('-', id[8]);

  std::set<std::string> levels{DerivePatientId(ids), DeriveStudyId(ids), DeriveSeriesId(ids), id};
  EXPECT_EQ(4u, levels.size());

  DicomIdentifiers otherSop = ids;
  otherSop.sopInstanceUid = "1.2.3.4.6";
  EXPECT_NE(id, DeriveInstanceId(otherSop));
  EXPECT_EQ(DeriveSeriesId(ids), DeriveSeriesId(otherSop));
}

TEST(ResourceIdsTest, SeparatorInsideAnIdentifierDoesNotCollide)
{
  DicomIdentifiers a{"x|1.2", "3", "4", "5"};
  DicomIdentifiers b{"x", "1.2|3", "4", "5"};
  EXPECT_NE(DeriveInstanceId(a), DeriveInstanceId(b));
  EXPECT_NE(DeriveStudyId(a), DeriveStudyId(b));
}

TEST(ResourceIdsTest, OnlyGeneratedIdsPassTheFileNameGuard)
{
  EXPECT_FALSE(IsResourceId("../../etc/passwd"));
  EXPECT_FALSE(IsResourceId(""));
  std::string id = HashToResourceId("x");
  id[0] = 'G';
  EXPECT_FALSE(IsResourceId(id));
  id = HashToResourceId("x");
  id[8] = 'a';
  EXPECT_FALSE(IsResourceId(id));
}

TEST(HttpGuardsTest, BasicCredentials)
{
  std::map<std::string, std::string> users{{"alice", "s3cret:x"}};
  EXPECT_TRUE(CheckBasicAuthorization("Basic YWxpY2U6czNjcmV0Ong=", users));   // alice:s3cret:x
  EXPECT_TRUE(CheckBasicAuthorization("basic YWxpY2U6czNjcmV0Ong=", users));
  EXPECT_FALSE(CheckBasicAuthorization("Basic YWxpY2U6czNjcmV0", users));      // alice:s3cret
  EXPECT_FALSE(CheckBasicAuthorization("Basic Ym9iOnMzY3JldDp4", users));      // bob:s3cret:x
  EXPECT_FALSE(CheckBasicAuthorization("Bearer YWxpY2U6czNjcmV0Ong=", users));
  EXPECT_FALSE(CheckBasicAuthorization("Basic !!!!", users));
  EXPECT_FALSE(CheckBasicAuthorization("", users));
}

TEST(HttpGuardsTest, DotDotSegmentsAreUnsafe)
{
  EXPECT_TRUE(IsUnsafePath("/../etc/passwd"));
  EXPECT_TRUE(IsUnsafePath("/app/libs/.."));
  EXPECT_TRUE(IsUnsafePath("/a\\b"));
  EXPECT_FALSE(IsUnsafePath("/instances/a..b/file"));
  EXPECT_FALSE(IsUnsafePath("/plugins/quelby-cloud/app/index.html"));
}
