#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string readFile(const char *path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The committed key reference must be what the generator writes from the
// current definitions; regenerate it with
// python3 codegen/generate_parameters.py <build>/generated docs/parameters.md
TEST(ParameterDocsTest, CommittedReferenceIsCurrent) {
    const std::string generated = readFile(VEXOLAN_GENERATED_DOCS);
    ASSERT_FALSE(generated.empty());
    EXPECT_TRUE(generated == readFile(VEXOLAN_COMMITTED_DOCS))
        << "docs/parameters.md is out of date with codegen/parameter_definitions.py";
}

TEST(ParameterDocsTest, ReferenceListsEveryKeyPresetAndOption) {
    const std::string text = readFile(VEXOLAN_GENERATED_DOCS);
    for (const char *expected :
         {"| `parameterSetNames` |", "| `publishTracks` |", "| `slamOutputReserved2` |", "| `processingQueueSize` |",
          "| `light-tracking` |", "| `fast-vio` |", "| `visualizeAprilTag` |", "`depthErrorScale`"}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
}

} // namespace
