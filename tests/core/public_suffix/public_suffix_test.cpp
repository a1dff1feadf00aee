/*
 * Checks how a host name is reduced to its registrable domain, the public suffix plus one label,
 * or to no key at all. Fixed tables try the built-in list and small lists parsed in the test, then
 * come the host length limit, the batch call and use from several threads. The last part builds
 * hosts from the rules of the list file, sends them through the psl program and compares its
 * answers line by line with site_key, so hosts and answers must stay in the same order.
 */
#include "core/public_suffix/public_suffix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zolvet::public_suffix {
namespace {

using Key = std::optional<std::string>;

struct KeyCase {
    std::string host;
    Key key;
};

TEST(SiteKey, BuiltInListGivesTheRegistrableDomain) {
    // For a.b.example.co.uk the longest rule is co.uk, and one more label gives example.co.uk. The
    // wildcard under kawasaki.jp makes b.kawasaki.jp a suffix, so a host there needs a further
    // label; the exception for city.kawasaki.jp makes that name a key itself, and
    // shop.city.kawasaki.jp falls back to it.
    const std::vector<KeyCase> cases = {
        {"Login.Example.COM.", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"co.uk", std::nullopt},  // itself a public suffix
        {"localhost", std::nullopt},
        {"192.168.1.10", std::nullopt},
        {"foo.internal", "foo.internal"},  // no rule: the last label alone is the suffix
        {" \tExample.COM.. ", "example.com"},
        {"\xC2\xA0" "example.com\xE2\x80\x83", "example.com"},  // Unicode blanks are trimmed too
        {"_dmarc.example.com", "example.com"},
        // Wildcard and exception rules.
        {"a.b.kawasaki.jp", "a.b.kawasaki.jp"},
        {"b.kawasaki.jp", std::nullopt},
        {"city.kawasaki.jp", "city.kawasaki.jp"},
        {"shop.city.kawasaki.jp", "city.kawasaki.jp"},
        // The private section is carried.
        {"a.user.github.io", "user.github.io"},
        {"github.io", std::nullopt},
        // Rules written in Unicode upstream are matched in punycode.
        {"shop.xn--55qx5d.cn", "shop.xn--55qx5d.cn"},
        {"www.example.xn--fiqs8s", "example.xn--fiqs8s"},
        // Single labels, empty and malformed names.
        {"example", std::nullopt},
        {"example.", std::nullopt},
        {"", std::nullopt},
        {" . ", std::nullopt},
        {"exa/mple.com", std::nullopt},
        {"user@example.com", std::nullopt},
        {"b\xC3\xBC" "cher.de", std::nullopt},
        {"xn--bcher-kva.de", "xn--bcher-kva.de"},
        // Addresses and names with a colon.
        {"[::1]", std::nullopt},
        {"::1", std::nullopt},
        {"::ffff:192.0.2.1", std::nullopt},
        {"2001:db8::1", std::nullopt},
        {"example.com:8080", "example.com:8080"},
        {"256.1.1.1", "256.1.1.1"},          // four numeric labels, but no address
        {"192.168.01.10", "192.168.01.10"},  // a leading zero is no address either
        {"1.2.3.4.example.com", "example.com"},
    };
    for (const auto& c : cases) EXPECT_EQ(site_key(c.host), c.key) << "host: " << c.host;
}

TEST(SiteKey, HostLengthLimitIs253Bytes) {
    auto host_of = [](std::size_t size) {
        // Each round puts two bytes before the 11 of example.com, so 121 rounds give 253.
        std::string host = "example.com";
        while (host.size() < size) host.insert(0, "a.");
        return host.substr(host.size() - size);
    };
    ASSERT_EQ(host_of(253).size(), 253u);
    EXPECT_EQ(site_key(host_of(253)), "example.com");
    // The string is 256 bytes long here, yet passes: the limit applies after the dots are cut.
    EXPECT_EQ(site_key(host_of(253) + "..."), "example.com");  // trailing dots do not count
    EXPECT_EQ(site_key(host_of(254)), std::nullopt);
    EXPECT_EQ(site_key(std::string(5000, 'a') + ".com"), std::nullopt);
}

TEST(SiteKey, ListTextIsReadLineByLine) {
    const std::string text =
        "// header\n"
        "\n"
        "  co.uk \r\n"
        "uk\n"
        "uk\n"
        "*.kawa.jp\n"
        "!city.kawa.jp\t\n"
        "   // indented comment\n"
        "jp";
    // The sets hold views, not strings, and text is a named variable that outlives them.
    PublicSuffixRules rules = parse_public_suffix_rules(text);
    // Blanks and the carriage return around a rule are gone, the repeated "uk" counts once, the
    // markers "*." and "!" are not stored, and the last line is read without a newline at its end.
    EXPECT_EQ(rules.plain, (std::unordered_set<std::string_view>{"co.uk", "uk", "jp"}));
    EXPECT_EQ(rules.wildcard, (std::unordered_set<std::string_view>{"kawa.jp"}));
    EXPECT_EQ(rules.exception, (std::unordered_set<std::string_view>{"city.kawa.jp"}));
}

// The longest matching suffix decides; at one length an exception wins.
TEST(SiteKey, LongestSuffixAndExceptionsDecide) {
    // With these rules f.g.w matches the wildcard, so g.w is the suffix and f.g.w the key. For
    // f.e.w the exception takes e.w out of the wildcard, which leaves w as the suffix and e.w as
    // the key.
    const std::string text = "c\nb.c\nx.y\n!x.y\n*.w\n!e.w\nv.w\n";
    PublicSuffixRules rules = parse_public_suffix_rules(text);
    const std::vector<KeyCase> cases = {
        {"a.b.c", "a.b.c"},  // "b.c" beats "c"
        {"z.a.b.c", "a.b.c"},
        {"a.x.y", "x.y"},  // the exception at length 2 beats the plain rule there
        {"q.v.w", "q.v.w"},
        {"v.w", std::nullopt},
        {"e.w", "e.w"},
        {"f.e.w", "e.w"},
        {"f.g.w", "f.g.w"},
        {"w", std::nullopt},  // no dot
    };
    for (const auto& c : cases) EXPECT_EQ(site_key(c.host, rules), c.key) << "host: " << c.host;
}

TEST(SiteKeys, KeysAtMost2000HostsInOrder) {
    EXPECT_TRUE(site_keys_for_hosts({}).empty());

    std::vector<std::string> hosts;
    // 500 hosts more than the limit: the surplus is dropped from the end, and the call still
    // answers for the first 2000.
    for (int i = 0; i < 2500; ++i) hosts.push_back("www.d" + std::to_string(i) + ".com");
    hosts[1] = "127.0.0.1";
    auto keys = site_keys_for_hosts(hosts);
    ASSERT_EQ(keys.size(), 2000u);
    EXPECT_EQ(keys[0], "d0.com");
    // A host without a key keeps its slot, so that keys[i] still belongs to hosts[i].
    EXPECT_EQ(keys[1], std::nullopt);
    EXPECT_EQ(keys[1999], "d1999.com");
}

TEST(SiteKeys, ConcurrentFirstUsesShareOneBuild) {
    std::vector<std::thread> threads;
    // Both vectors have their full size before the threads start and each thread writes only its
    // own slot, so no lock is needed.
    std::vector<const PublicSuffixRules*> seen(8);
    std::vector<Key> keys(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            keys[i] = site_key("mail.example.co.uk");
            seen[i] = &public_suffix_rules();
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Equal addresses mean that the threads were handed one and the same rules object.
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_EQ(keys[i], "example.co.uk");
    }
}

// Hosts under every rule of the built-in list.
std::vector<std::string> hosts_under_every_rule() {
    std::ifstream list(ZOLVET_PUBLIC_SUFFIX_LIST);
    std::vector<std::string> hosts = {"www.example.com", "mail.example.co.uk", "example.org", "a.b.c.d.example.net"};
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line.starts_with("//")) continue;
        if (line.starts_with("!")) {
            std::string rule = line.substr(1);
            // An exception is a key itself, so the name is tried both bare and with a label before
            // it.
            hosts.insert(hosts.end(), {rule, "s." + rule});
        } else if (line.starts_with("*.")) {
            std::string rule = line.substr(2);
            // The "a." fills the wildcard's place: that host is a suffix by this rule, and the one
            // with "b." before it has a label to spare.
            hosts.insert(hosts.end(), {"a." + rule, "b.a." + rule});
        } else {
            // For co.uk these are co.uk, which has no key, x.co.uk, which is its own key, and
            // y.x.co.uk, which reduces to x.co.uk.
            hosts.insert(hosts.end(), {line, "x." + line, "y.x." + line});
        }
    }
    return hosts;
}

std::string run_shell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

// libpsl (Debian's psl) keys the hosts from `list_file`; ours must name the
// same registrable domain, or none, for every one.
void expect_libpsl_agrees(const std::string& list_file) {
    const std::vector<std::string> hosts = hosts_under_every_rule();
    // A list that cannot be opened yields no lines and no error, leaving just the four fixed
    // hosts.
    ASSERT_GT(hosts.size(), 4u) << ZOLVET_PUBLIC_SUFFIX_LIST;
    test::TempDir dir;
    const auto input = dir.path() / "hosts.txt";
    {
        // The inner scope closes the stream, so the hosts are all on disk before psl reads them.
        std::ofstream out(input);
        for (const auto& h : hosts) out << h << '\n';
    }
    std::istringstream lines(run_shell("/usr/bin/psl --print-reg-domain --load-psl-file '" + list_file + "' < '" +
                                       input.string() + "'"));
    std::size_t index = 0;
    int mismatches = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        ASSERT_LT(index, hosts.size());
        const std::string prefix = hosts[index] + ": ";
        ASSERT_TRUE(line.starts_with(prefix)) << line;
        std::string theirs = line.substr(prefix.size());
        Key expected = theirs == "(null)" ? Key{} : Key{theirs};
        // Every mismatch is counted, but only the first 20 are printed.
        if (site_key(hosts[index]) != expected && ++mismatches <= 20) {
            ADD_FAILURE() << hosts[index] << ": libpsl " << theirs << ", ours "
                          << site_key(hosts[index]).value_or("null");
        }
    }
    // Without output the loop never runs and would find no mismatch; the count of lines catches
    // that, and an answer cut short.
    EXPECT_EQ(index, hosts.size()) << "psl (Debian package psl) must be installed";
    EXPECT_EQ(mismatches, 0);
}

TEST(SiteKeys, AgreesWithLibpslOnOrdinaryNames) { expect_libpsl_agrees(ZOLVET_PUBLIC_SUFFIX_LIST); }

// libpsl converts the Unicode rules of Debian's own file itself: the same
// answers show the generator's punycode is right. Only while the installed
// package is the edition the built-in list was written from.
TEST(SiteKeys, PunycodeRulesMatchLibpslsConversion) {
    const std::string source = "/usr/share/publicsuffix/public_suffix_list.dat";
    std::string version = run_shell("dpkg-query -W -f='${Version}' publicsuffix");
    std::ifstream list(ZOLVET_PUBLIC_SUFFIX_LIST);
    std::string header;
    std::getline(list, header);
    // The comma ends the version in the search text, so that a version which is merely the start
    // of the header's longer one does not match.
    if (version.empty() || header.find("publicsuffix " + version + ",") == std::string::npos) {
        GTEST_SKIP() << "installed publicsuffix " << version << " is not the edition of: " << header;
    }
    // The hosts still come from the built-in list; only the rules that psl loads change to
    // Debian's file.
    expect_libpsl_agrees(source);
}

}  // namespace
}  // namespace zolvet::public_suffix
