#include "settings/ProductConfig.h"
#include "support/SourceDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <string>

namespace {

using Key = ProductConfiguration::Key;

std::string Text(const SecretBytes* value) {
    return value == nullptr
               ? "<none>"
               : std::string(reinterpret_cast<const char*>(value->data()), value->size());
}

TEST(ProductConfig, ReadsTheProductSection) {
    auto config = ProductConfiguration::Parse("; comment\n"
                                              "[other]\nIdCodeA=ZZZZZZZZZZZZZZZZ\n"
                                              "[Product]\r\n"
                                              "  ProgramModeAccessCode = 012345678 \r\n"
                                              "idcodea=ABCDEFGHIJKLMNOP\n"
                                              "IdCodeB=\" 23456789ABCDEF \"\n",
                                              "test.ini");
    EXPECT_TRUE(config.Complete());
    EXPECT_EQ(Text(config.Value(Key::ProgramModeAccessCode)), "012345678");
    EXPECT_EQ(Text(config.Value(Key::IdCodeA)), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(Text(config.Value(Key::IdCodeB)), " 23456789ABCDEF ");
    EXPECT_EQ(config.Problems(), "");
}

TEST(ProductConfig, MalformedValuesAreRefusedWithoutEchoingThem) {
    const char* cases[] = {
        "ProgramModeAccessCode=12345678\nIdCodeA=ABCDEFGHIJKLMNOP\nIdCodeB=ABCDEFGHIJKLMNOP",
        "ProgramModeAccessCode=12345678X\nIdCodeA=ABCDEFGHIJKLMNOP\nIdCodeB=ABCDEFGHIJKLMNOP",
        "ProgramModeAccessCode=1234567890\nIdCodeA=ABCDEFGHIJKLMNOP\nIdCodeB=ABCDEFGHIJKLMNOP",
    };
    for (const char* body : cases) {
        auto config = ProductConfiguration::Parse(std::string("[product]\n") + body, "p.ini");
        EXPECT_FALSE(config.Complete()) << body;
        EXPECT_EQ(config.Value(Key::ProgramModeAccessCode), nullptr);
        EXPECT_NE(config.Value(Key::IdCodeA), nullptr);
        const std::string& problem = config.Problem(Key::ProgramModeAccessCode);
        EXPECT_NE(problem.find("ProgramModeAccessCode"), std::string::npos);
        EXPECT_EQ(problem.find("1234567"), std::string::npos) << problem;
    }
    auto shortId = ProductConfiguration::Parse("[product]\nIdCodeB=SHORT\n", "p.ini");
    EXPECT_EQ(shortId.Value(Key::IdCodeB), nullptr);
    EXPECT_EQ(shortId.Problem(Key::IdCodeB).find("SHORT"), std::string::npos);
    EXPECT_NE(shortId.Problem(Key::IdCodeA).find("IdCodeA"), std::string::npos);
}

TEST(ProductConfig, MissingFileGivesOneMessage) {
    auto config = ProductConfiguration::LoadFile("/nonexistent/vx7update.ini");
    EXPECT_FALSE(config.Complete());
    EXPECT_EQ(config.Value(Key::IdCodeA), nullptr);
    EXPECT_EQ(config.Problems(), "製品設定ファイル /nonexistent/vx7update.ini が読めません。");
}

#ifndef _WIN32
TEST(ProductConfig, AFileOthersCanReadDrawsAWarning) {
    std::string path = ::testing::TempDir() + "vx7-product.ini";
    {
        std::ofstream out(path);
        out << "[product]\nProgramModeAccessCode=123456789\n";
    }
    ::chmod(path.c_str(), 0644);
    auto open = ProductConfiguration::LoadFile(path);
    EXPECT_NE(open.Warning().find(path), std::string::npos);
    EXPECT_EQ(open.Warning().find("123456789"), std::string::npos);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(ProductConfiguration::LoadFile(path).Warning(), "");
    std::remove(path.c_str());
}
#endif

TEST(ProductConfig, TheShippedDemoConfigurationIsComplete) {
    auto config = ProductConfiguration::LoadFile(DemoProductConfigPath());
    EXPECT_TRUE(config.Complete()) << config.Problems();
}

} // namespace
