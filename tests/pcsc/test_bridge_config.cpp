#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BridgeConfig.h"

using qwpcsc::BridgeConfig;

TEST(BridgeConfig, ParsesWhatItFormats)
{
    BridgeConfig c;
    c.driver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
    c.name = "vpcd";
    c.host = "/usr/lib/varnolt/pcsc/libquenwick-pcsc-host.so";
    c.socketDir = "/run/quenwick";
    c.group = "varnolt";
    BridgeConfig back;
    std::string err;
    ASSERT_TRUE(qwpcsc::ParseBridgeConfig(qwpcsc::FormatBridgeConfig(c), back, err)) << err;
    EXPECT_EQ(back.driver, c.driver);
    EXPECT_EQ(back.name, c.name);
    EXPECT_EQ(back.host, c.host);
    EXPECT_EQ(back.socketDir, c.socketDir);
    EXPECT_EQ(back.group, c.group);
}

TEST(BridgeConfig, AcceptsCommentsBlanksAndSpacesAroundValues)
{
    BridgeConfig c;
    std::string err;
    ASSERT_TRUE(qwpcsc::ParseBridgeConfig("# x\n\n  driver =  /a/b.so \r\nname=n", c, err)) << err;
    EXPECT_EQ(c.driver, "/a/b.so");
    EXPECT_EQ(c.name, "n");
    EXPECT_TRUE(c.host.empty());
}

TEST(BridgeConfig, RejectsBadText)
{
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "no driver= line"},
        {"name=x\n", "no driver= line"},
        {"driver=/a.so\nnoequals\n", "line 2: expected key=value"},
        {"driver=/a.so\ndirver=/b.so\n", "line 2: unknown key 'dirver'"},
        {"driver=lib.so\n", "path 'lib.so' is not absolute"},
        {"driver=/a.so\nhost=h.so\n", "path 'h.so' is not absolute"},
        {"driver=/a\x01.so\n", "line 1: control character in value"},
    };
    for (const Case& k : cases) {
        BridgeConfig c;
        std::string err;
        EXPECT_FALSE(qwpcsc::ParseBridgeConfig(k.text, c, err)) << k.text;
        EXPECT_EQ(err, k.error) << k.text;
    }
}

TEST(BridgeConfig, RefusesAFileOthersCanWrite)
{
    char dir[] = "/tmp/qwcfgXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/quenwick-bridge.conf";
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("driver=/a.so\n", f);
    std::fclose(f);
    BridgeConfig c;
    std::string err;
    chmod(path.c_str(), 0644);
    EXPECT_TRUE(qwpcsc::LoadBridgeConfig(path, c, err)) << err;
    chmod(path.c_str(), 0666);
    EXPECT_FALSE(qwpcsc::LoadBridgeConfig(path, c, err));
    EXPECT_NE(err.find("writable by its owner only"), std::string::npos) << err;
    EXPECT_FALSE(qwpcsc::LoadBridgeConfig(std::string(dir) + "/none.conf", c, err));
    unlink(path.c_str());
    rmdir(dir);
}
