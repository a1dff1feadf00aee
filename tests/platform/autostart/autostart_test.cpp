/*
 * Checks LaunchAtLogin against real desktop entry files in a temporary folder. The fixture gives
 * each test its own folder, and entry() builds the object under test with a chosen program path.
 * The tests cover the quoting of the Exec line, switching the entry on and off, and how
 * read_startup_approved and clear_startup_approved treat the keys a user's desktop may add to the
 * file.
 */
#include "platform/autostart/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/atomic_file.h"

namespace zolvet::autostart {
namespace {

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test programs running at the same time out of each
        // other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("zolvet-autostart-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an aborted run may have left. The folder is not created again, so the code
        // under test has to cope with its absence.
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    LaunchAtLogin entry(std::filesystem::path exe = "/usr/bin/Zolvet") const {
        return LaunchAtLogin(dir_, "Zolvet", std::move(exe), {"--autostart"});
    }
    std::filesystem::path dir_;
};

TEST_F(AutostartTest, ExecLineQuotesWhatTheFormatReserves) {
    struct Case {
        const char* exe;
        const char* exec;
    };
    const Case cases[] = {
        {"/usr/bin/Zolvet", "/usr/bin/Zolvet --autostart"},
        {"/opt/My Apps/Zolvet", "\"/opt/My Apps/Zolvet\" --autostart"},
        {"/tmp/a$b\"c`d\\e", "\"/tmp/a\\$b\\\"c\\`d\\\\e\" --autostart"},
        {"/tmp/100%/Zolvet", "/tmp/100%%/Zolvet --autostart"},
        {"/tmp/x;rm -rf ~", "\"/tmp/x;rm -rf ~\" --autostart"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(entry(c.exe).exec_line(), c.exec);
    }
}

TEST_F(AutostartTest, EnableWritesAnEntryAndDisableRemovesIt) {
    auto e = entry("/opt/My Apps/Zolvet");
    EXPECT_EQ(e.is_enabled(), false);
    e.enable();
    EXPECT_EQ(e.is_enabled(), true);
    EXPECT_EQ(e.entry_path(), dir_ / "Zolvet.desktop");
    std::string text = read_file(e.entry_path());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/Zolvet\" --autostart\n"), std::string::npos);
    // A fresh entry carries neither switch key, which reads as no decision, not as approval.
    EXPECT_EQ(read_startup_approved(e.entry_path()), std::nullopt);
    e.disable();
    EXPECT_EQ(e.is_enabled(), false);
    // Disabling twice must be harmless: the entry file is already gone here.
    EXPECT_NO_THROW(e.disable());
}

TEST_F(AutostartTest, UsersSwitchReadsLikeTheApprovalValue) {
    struct Case {
        const char* keys;
        std::optional<std::string> value;
    };
    // The byte 03 stands for switched off and 02 for switched on. When both keys are present, off
    // wins: Hidden=false with X-GNOME-Autostart-enabled=false gives 03.
    const Case cases[] = {
        {"", std::nullopt},
        {"Hidden=true\n", "\x03"},
        {"Hidden=false\n", "\x02"},
        {"X-GNOME-Autostart-enabled=false\n", "\x03"},
        {"X-GNOME-Autostart-enabled=true\n", "\x02"},
        {"Hidden=false\nX-GNOME-Autostart-enabled=false\n", "\x03"},
        {"Hidden=yes\n", std::nullopt},  // not a boolean of the format
    };
    auto e = entry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // Each round relies on enable() writing the entry afresh; otherwise the keys appended by
        // earlier cases would pile up and decide the result.
        e.enable();
        std::ofstream(e.entry_path(), std::ios::app) << c.keys;
        EXPECT_EQ(read_startup_approved(e.entry_path()), c.value);
    }
    EXPECT_EQ(read_startup_approved(dir_ / "missing.desktop"), std::nullopt);
}

TEST_F(AutostartTest, ClearingKeepsEverythingElse) {
    auto e = entry();
    e.enable();
    // Puts a comment before the entry and a translated name after the switch keys, so clearing has
    // to pick out single lines and cannot simply cut the file or write it anew.
    write_file_atomically(e.entry_path(), "# the user's note\n" + read_file(e.entry_path()) +
                                              "Hidden=true\nX-GNOME-Autostart-enabled=false\nName[de]=Zolvet DE\n");
    EXPECT_TRUE(clear_startup_approved(e.entry_path()));
    std::string text = read_file(e.entry_path());
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
    EXPECT_EQ(text.find("X-GNOME-Autostart-enabled"), std::string::npos);
    EXPECT_NE(text.find("# the user's note"), std::string::npos);
    EXPECT_NE(text.find("Name[de]=Zolvet DE"), std::string::npos);
    EXPECT_NE(text.find("Exec=/usr/bin/Zolvet --autostart"), std::string::npos);
    // Clearing goes back to no decision, not to an explicit "on".
    EXPECT_EQ(read_startup_approved(e.entry_path()), std::nullopt);
}

}  // namespace
}  // namespace zolvet::autostart
