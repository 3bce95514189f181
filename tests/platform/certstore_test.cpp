// The certificate store stand-in: sets on disk under a root directory or in
// memory, handles per opening, scripted failures and the call log.
#include <gtest/gtest.h>

#include "platform/certstore/certstore_control.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_capture.h"

namespace qv::test {
namespace {

namespace cs = qv::standin::certstore;
using cs::Op;

// Serves as the set's name and also as the name of its directory under the root.
constexpr const char *kHttpSet = "cert_token_quorvale_plugin_http";

class CertStore : public ::testing::Test {
  protected:
    // The store's state is shared by the whole process, so it is cleared on both sides of a test:
    // sets, root directory, scripted failures and logged calls must not leak into the next one.
    void SetUp() override { cs::reset(); }
    void TearDown() override { cs::reset(); }

    TempDir tmp_;
};

// An unreadable file gives an empty string, so a missing set file shows up as a failed search in
// the test rather than as a crash.
std::string file_contents(const std::string &path)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return {};
    return text;
}

TEST_F(CertStore, ASetIsASubdirectoryOfTheRootWrittenByWrite)
{
    const std::string root = tmp_.sub("certs");
    cs::set_root_directory(root);
    // An open result of 1 means failure, so the tests that only need an open store check for
    // anything else.
    ASSERT_NE(certstore_open(1), 1);
    EXPECT_EQ(certstore_find_set(kHttpSet), nullptr);
    CertSet *set = certstore_create_set(kHttpSet, "event", "client", "http");
    ASSERT_NE(set, nullptr);
    const std::string dir = root + "/" + kHttpSet;
    EXPECT_TRUE(g_file_test(dir.c_str(), G_FILE_TEST_IS_DIR)) << "made by create";
    const std::string file = dir + "/" + cs::kSetFile;
    EXPECT_FALSE(g_file_test(file.c_str(), G_FILE_TEST_EXISTS)) << "not written yet";

    // Starts at a value other than 0, so the check below proves that the write stored a status.
    gint32 status = -7;
    EXPECT_EQ(certstore_write(0, set, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_NE(file_contents(file).find("protocol=http"), std::string::npos);

    // Root and set path concatenated, with nothing between, are the directory.
    const std::string ca_path = std::string(certstore_root_path()) + certstore_set_path(set);
    EXPECT_EQ(ca_path, dir);
    EXPECT_EQ(cs::set_directory(kHttpSet), dir);
    certstore_close();
    // One close ends the handle and also brings the count of openings back to zero.
    EXPECT_EQ(cs::live_handles(), 0);
    EXPECT_EQ(cs::open_balance(), 0);

    // A store started afresh on the same root finds the set on disk.
    cs::reset();
    // The reset forgot the root as well as the sets, so the root is named again and the set can
    // come only from its file.
    cs::set_root_directory(root);
    ASSERT_NE(certstore_open(1), 1);
    CertSet *found = certstore_find_set(kHttpSet);
    ASSERT_NE(found, nullptr);
    // The set path starts with a slash, which is why joining it to the root needs no separator.
    EXPECT_STREQ(certstore_set_path(found), (std::string("/") + kHttpSet).c_str());
    certstore_close();
    // The list of sets can still be read after the close, unlike the handles, and a set loaded
    // from disk counts as written.
    const auto known = cs::sets();
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].protocol, "http");
    EXPECT_EQ(known[0].purpose, "event");
    EXPECT_EQ(known[0].role, "client");
    EXPECT_TRUE(known[0].written);
}

TEST_F(CertStore, WithoutARootDirectoryTheStoreStaysInMemory)
{
    ASSERT_NE(certstore_open(1), 1);
    CertSet *set = certstore_create_set("s1", "event", "client", "smtp");
    ASSERT_NE(set, nullptr);
    // The status pointer may be null; the result alone then tells whether the write worked.
    EXPECT_EQ(certstore_write(0, set, nullptr), 0);
    EXPECT_STREQ(certstore_root_path(), cs::kMemoryRoot);
    EXPECT_STREQ(certstore_set_path(set), "/s1");
    certstore_close();
    // The memory root is only a name to report: the joined path leads to nothing on disk, yet the
    // set still counts as written.
    EXPECT_FALSE(g_file_test((std::string(cs::kMemoryRoot) + "/s1").c_str(), G_FILE_TEST_EXISTS));
    ASSERT_EQ(cs::sets().size(), 1u);
    EXPECT_TRUE(cs::sets()[0].written);
}

TEST_F(CertStore, CallsAreLoggedWithTheirArgumentsInOrder)
{
    ASSERT_EQ(certstore_open(1), 0);
    ASSERT_EQ(certstore_find_set(kHttpSet), nullptr);
    CertSet *set = certstore_create_set(kHttpSet, "event", "client", "http");
    ASSERT_NE(set, nullptr);
    gint32 status = 0;
    certstore_write(0, set, &status);
    certstore_root_path();
    certstore_set_path(set);
    certstore_close();
    // Pointer results are logged as 0 for null and 1 for a value, so the failed find gives 0 and
    // the create gives 1. The write logs the name of the set instead of its handle, and "out" for
    // the status pointer.
    const std::vector<cs::Call> expected{
        {Op::Open, {"1"}, 0},
        {Op::FindSet, {kHttpSet}, 0},
        {Op::CreateSet, {kHttpSet, "event", "client", "http"}, 1},
        {Op::Write, {"0", kHttpSet, "out"}, 0},
        {Op::RootPath, {}, 1},
        {Op::SetPath, {kHttpSet}, 1},
        {Op::Close, {}, 0},
    };
    const auto calls = cs::calls();
    // Stops the test on a different count, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(calls[i].op, expected[i].op) << i;
        EXPECT_EQ(calls[i].args, expected[i].args) << cs::op_name(calls[i].op);
        EXPECT_EQ(calls[i].result, expected[i].result) << cs::op_name(calls[i].op);
    }
}

TEST_F(CertStore, AScriptedOpenFailureReturnsOneAndOpensNothing)
{
    cs::script_open(1);
    EXPECT_EQ(certstore_open(1), 1);
    // A failed open does not count as an opening, so it needs no close; only the second open is
    // paired with one.
    EXPECT_EQ(cs::open_balance(), 0);
    EXPECT_EQ(certstore_create_set("s1", "event", "client", "http"), nullptr)
        << "nothing is made in a store that is not open";
    EXPECT_EQ(certstore_open(1), 0) << "the failure was used once";
    EXPECT_EQ(cs::open_balance(), 1);
    certstore_close();
}

TEST_F(CertStore, AScriptedCreateFailureMakesNothing)
{
    cs::set_root_directory(tmp_.path());
    ASSERT_NE(certstore_open(1), 1);
    cs::script_create_failure();
    EXPECT_EQ(certstore_create_set(kHttpSet, "event", "client", "http"), nullptr);
    EXPECT_TRUE(cs::sets().empty());
    // The directory path can be asked for although the set does not exist, which lets the test
    // look for leftovers.
    EXPECT_FALSE(g_file_test(cs::set_directory(kHttpSet).c_str(), G_FILE_TEST_EXISTS));
    // The scripted failure is used up, and the name is still free: a set left behind by the first
    // try would make this create fail.
    EXPECT_NE(certstore_create_set(kHttpSet, "event", "client", "http"), nullptr);
    certstore_close();
}

TEST_F(CertStore, AScriptedWriteFailureStoresNothing)
{
    cs::set_root_directory(tmp_.path());
    ASSERT_NE(certstore_open(1), 1);
    CertSet *set = certstore_create_set(kHttpSet, "event", "client", "http");
    ASSERT_NE(set, nullptr);
    cs::script_write_failure();
    gint32 status = 0;
    // The failure shows twice, as -1 in the result and as 1 in the status. The set itself stays
    // known to the store, but unwritten and without a file.
    EXPECT_EQ(certstore_write(0, set, &status), -1);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(cs::sets()[0].written);
    EXPECT_FALSE(g_file_test((cs::set_directory(kHttpSet) + "/" + cs::kSetFile).c_str(),
                             G_FILE_TEST_EXISTS));
    certstore_close();
}

TEST_F(CertStore, APreparedSetIsFoundWithoutBeingCreated)
{
    cs::set_root_directory(tmp_.path());
    // A prepared set is written to disk without the store being open, and adding the same name
    // again is refused.
    ASSERT_TRUE(cs::add_set(kHttpSet, "event", "client", "http"));
    EXPECT_FALSE(cs::add_set(kHttpSet, "event", "client", "http"));
    EXPECT_TRUE(g_file_test((cs::set_directory(kHttpSet) + "/" + cs::kSetFile).c_str(),
                            G_FILE_TEST_EXISTS));
    ASSERT_NE(certstore_open(1), 1);
    EXPECT_NE(certstore_find_set(kHttpSet), nullptr);
    EXPECT_EQ(certstore_create_set(kHttpSet, "event", "client", "http"), nullptr)
        << "a set that exists is not created again";
    certstore_close();
    // Preparing the set is not logged as a create. The single call here is the refused one, with 0
    // for its null result.
    EXPECT_EQ(cs::calls(Op::CreateSet).size(), 1u);
    EXPECT_EQ(cs::calls(Op::CreateSet)[0].result, 0);
}

TEST_F(CertStore, SetNamesThatAreNotOnePathComponentAreRefused)
{
    cs::set_root_directory(tmp_.path());
    ASSERT_NE(certstore_open(1), 1);
    // Each of these would name the root itself, its parent or a place deeper than one directory
    // below the root. Find refuses them just as create does.
    for (const char *name : {"", ".", "..", "a/b", "/abs"}) {
        EXPECT_EQ(certstore_create_set(name, "event", "client", "http"), nullptr) << name;
        EXPECT_EQ(certstore_find_set(name), nullptr) << name;
    }
    EXPECT_EQ(certstore_create_set(nullptr, "event", "client", "http"), nullptr);
    EXPECT_EQ(certstore_find_set(nullptr), nullptr);
    certstore_close();
    // A refused name leaves no entry behind, not even an unwritten one.
    EXPECT_TRUE(cs::sets().empty());
}

TEST_F(CertStore, AHandleEndsWithTheOpeningThatGaveIt)
{
    ASSERT_NE(certstore_open(1), 1);
    CertSet *set = certstore_create_set("s1", "event", "client", "http");
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(cs::live_handles(), 1);
    // Finding the set again returns the same pointer instead of a second handle, so one close is
    // enough to end it.
    EXPECT_EQ(certstore_find_set("s1"), set) << "one handle per set in an opening";
    certstore_close();
    EXPECT_EQ(cs::live_handles(), 0);

    LogCapture log;
    log.expect_critical("is not a set handle of the open certificate store");
    // The old pointer must be recognised as ended. The path call answers null and the write -1,
    // and each logs one critical message, which makes the two counted below.
    EXPECT_EQ(certstore_set_path(set), nullptr);
    EXPECT_EQ(certstore_write(0, set, nullptr), -1);
    EXPECT_EQ(log.messages(G_LOG_LEVEL_CRITICAL).size(), 2u);
}

} // namespace
} // namespace qv::test
