// The certificates the user trusts: one fingerprint per host, compared exactly, kept in a
// private file that is replaced at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/cert_trust.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vorblin::shell {
namespace {

// Takes one trust store through its whole life: fingerprints are brought to one spelling, stored
// and judged per host, turned into text and back, then written to disk and read again. Two
// fingerprints of 64 hex digits serve throughout, so a host that was stored with one can be asked
// about with the other. Inside a test the steps build on each other: a withdrawn or replaced entry
// decides what the next verdict or load has to return.
const std::string a(64, 'a');
// 62 letters and "0c" make 64 characters. The digit matters for the display form, where letters
// change case and digits do not.
const std::string b = std::string(62, 'b') + "0c";

TEST(CertTrust, FingerprintsAreComparedInOneForm)
{
    struct Case {
        std::string text;
        std::optional<std::string> normal;
    };
    // The normal form is 64 lower-case hex digits without colons. "AB:" followed by 62 times c has
    // 64 digits once the colon is gone, so it passes although the other bytes have no separator.
    // 63 and 66 digits both fail: the length must match exactly, and an even count is not enough.
    const Case cases[] = {
        { a, a },
        { std::string(64, 'A'), a },
        { display_fingerprint(b), b },  // as the page shows it
        { "AB:" + std::string(62, 'c'), "ab" + std::string(62, 'c') },
        { std::string(63, 'a'), std::nullopt },
        { std::string(66, 'a'), std::nullopt },
        { std::string(63, 'a') + "g", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalise_fingerprint(c.text), c.normal) << c.text;
    // Display only groups and raises the digits; it does not ask for a full fingerprint, so four
    // digits give two bytes.
    EXPECT_EQ(display_fingerprint("0a1b"), "0A:1B");
}

TEST(CertTrust, OneCertificatePerHostAndAnotherIsChanged)
{
    TrustStore store;
    EXPECT_EQ(store.verdict("server.example", a), TrustVerdict::Unknown);
    // Stored with capitals and a final dot, then looked up without either: the host is normalised
    // on the way in as well as on each lookup.
    ASSERT_TRUE(store.trust("Server.Example.", a));
    struct Case {
        std::string host, fingerprint;
        TrustVerdict verdict;
    };
    // Unknown is kept for hosts without an entry. A host with an entry answers Changed to anything
    // but its own fingerprint, even to the unreadable "kaputt", so garbage cannot pass for a first
    // visit. A subdomain does not inherit the trust of its parent.
    const Case cases[] = {
        { "server.example", a, TrustVerdict::Trusted },
        { "SERVER.example", display_fingerprint(a), TrustVerdict::Trusted },
        { "server.example", b, TrustVerdict::Changed },
        { "server.example", "kaputt", TrustVerdict::Changed },
        { "other.example", a, TrustVerdict::Unknown },
        { "sub.server.example", a, TrustVerdict::Unknown },
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.verdict(c.host, c.fingerprint), c.verdict) << c.host << " " << c.fingerprint;

    // Trusting anew replaces; withdrawing forgets.
    ASSERT_TRUE(store.trust("server.example", b));
    EXPECT_EQ(store.verdict("server.example", a), TrustVerdict::Changed);
    EXPECT_TRUE(store.withdraw("server.example"));
    // The result tells whether an entry was there, so the second call returns false.
    EXPECT_FALSE(store.withdraw("server.example"));
    EXPECT_EQ(store.verdict("server.example", b), TrustVerdict::Unknown);

    // What cannot be written back as one line is refused.
    EXPECT_FALSE(store.trust("", a));
    // A blank separates host and fingerprint in the file, so a host containing one would be read
    // back as a different line.
    EXPECT_FALSE(store.trust("a b", a));
    // A line break in the host would smuggle a second entry into the file.
    EXPECT_FALSE(store.trust("host\nevil.example", a));
    EXPECT_FALSE(store.trust("host", "zz"));
    // A refused call must leave no half entry behind; the withdrawal above had already emptied the
    // store.
    EXPECT_TRUE(store.empty());
    // The brackets an address carries in a URL are dropped, so both spellings of the IPv6 host
    // meet in one entry.
    EXPECT_TRUE(store.trust("[::1]", a));
    EXPECT_EQ(store.verdict("::1", a), TrustVerdict::Trusted);
}

TEST(CertTrust, TheFileParsesBackAndDamageTrustsNothingNew)
{
    TrustStore store;
    ASSERT_TRUE(store.trust("eins.example", a));
    ASSERT_TRUE(store.trust("192.168.1.5", b));
    auto again = TrustStore::parse(store.serialise());
    // Comparing the texts catches an entry lost or added on the way, which the two verdicts below
    // would not notice for other hosts.
    EXPECT_EQ(again.serialise(), store.serialise());
    EXPECT_EQ(again.verdict("eins.example", a), TrustVerdict::Trusted);
    EXPECT_EQ(again.verdict("192.168.1.5", b), TrustVerdict::Trusted);

    // One kind of damage per line: a short fingerprint, none at all, two on one line, a repeated
    // host, stray blanks and a tab, and a last line without its line break. The bad lines are
    // skipped singly, so the good ones after them still count.
    const std::string damaged = "# Kommentar\n\n"
                                "kurz.example abc\n"
                                "ohne-fingerabdruck.example\n"
                                "zwei.example "
        + a + " " + b + "\n" + "doppelt.example " + a + "\r\n" + "doppelt.example " + b + "\n"
        + "  eingerueckt.example\t" + b + "  \n" + "letzte.example " + a;
    auto parsed = TrustStore::parse(damaged);
    EXPECT_EQ(parsed.verdict("kurz.example", a), TrustVerdict::Unknown);
    EXPECT_EQ(parsed.verdict("ohne-fingerabdruck.example", a), TrustVerdict::Unknown);
    // Both fingerprints are valid, but the extra field makes the line ambiguous, so not even the
    // first is taken.
    EXPECT_EQ(parsed.verdict("zwei.example", a), TrustVerdict::Unknown);
    // The first entry for a host wins, and its "\r" is not taken as part of the fingerprint. A
    // later line therefore cannot replace a trust already read.
    EXPECT_EQ(parsed.verdict("doppelt.example", a), TrustVerdict::Trusted);
    EXPECT_EQ(parsed.verdict("doppelt.example", b), TrustVerdict::Changed);
    EXPECT_EQ(parsed.verdict("eingerueckt.example", b), TrustVerdict::Trusted);
    EXPECT_EQ(parsed.verdict("letzte.example", a), TrustVerdict::Trusted);
}

TEST(CertTrust, SavedPrivatelyAndAtOnce)
{
    testing::TempDir dir;
    const auto file = dir.path() / "vertraute-zertifikate";
    auto missing = load_trust_store(file);
    // A file that does not exist yet is an empty store, not an error: that is the state before the
    // first trust is saved.
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->empty());

    // With a umask of 0 nothing is masked out, so the 0600 checked below has to come from the save
    // itself. The old value is put back before the first ASSERT, which could leave the test early.
    const mode_t umask_before = ::umask(0);
    TrustStore store;
    ASSERT_TRUE(store.trust("server.example", a));
    auto saved = save_trust_store(file, store);
    ::umask(umask_before);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    struct stat st { };
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_trust_store(file)->verdict("server.example", a), TrustVerdict::Trusted);

    // A temporary file left by a crash is replaced, never followed or kept.
    testing::write_file(file.string() + ".neu", "halb");
    // The store is now empty while the file still holds an entry, so the load below shows whether
    // the new content really arrived.
    ASSERT_TRUE(store.withdraw("server.example"));
    ASSERT_TRUE(save_trust_store(file, store).has_value());
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".neu"));
    EXPECT_TRUE(load_trust_store(file)->empty());

    // A folder that cannot be written keeps the old file and says so in German.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
    ASSERT_TRUE(store.trust("server.example", b));
    auto refused = save_trust_store(file, store);
    ::chmod(dir.path().c_str(), 0700);
    // Root is not held back by the folder's mode, so the refusal can only be expected from other
    // users.
    if (::geteuid() != 0) {
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().find("nicht gespeichert"), std::string::npos);
        // The store in memory trusts b by now, but the disk still has the empty one of the save
        // before.
        EXPECT_TRUE(load_trust_store(file)->empty());
    }

    // Something that is no file of ours is an error, and trusts nothing.
    EXPECT_FALSE(load_trust_store(dir.path()).has_value());
}

}  // namespace
}  // namespace vorblin::shell
