// The Windows export table is written by hand in src/PlotBridge.def; the entry
// variables in it must be exactly the client's entries, from the one list,
// plus g_hPlotBridge, and all of them exported as data.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plot_bridge_client.h"

namespace {

struct DefRow {
    std::string name;
    bool data;
};

// The export rows of a .def file: "NAME @ORDINAL [DATA]", after EXPORTS.
std::vector<DefRow> def_rows(const std::string &path)
{
    std::ifstream in(path);
    std::vector<DefRow> rows;
    bool exports = false;
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find(';'));
        std::istringstream words(line);
        std::string name, ordinal, kind;
        if (!(words >> name)) {
            continue;
        }
        if (name == "EXPORTS") {
            exports = true;
        } else if (exports && words >> ordinal) {
            words >> kind;
            rows.push_back({name, kind == "DATA"});
        }
    }
    return rows;
}

TEST(ExportTable, DataRowsAreTheEntryListAndTheHandle)
{
    std::vector<std::string> want = {"g_hPlotBridge"};
#define TEST_ENTRY_NAME(name, params, args) want.push_back(#name);
    PB_CLIENT_ENTRIES(TEST_ENTRY_NAME)
#undef TEST_ENTRY_NAME
    std::sort(want.begin(), want.end());

    const auto rows = def_rows(PB_DEF_FILE);
    ASSERT_EQ(rows.size(), 20u) << "cannot read " << PB_DEF_FILE;
    std::vector<std::string> data;
    for (const DefRow &row : rows) {
        if (row.data) {
            data.push_back(row.name);
        }
    }
    std::sort(data.begin(), data.end());
    EXPECT_EQ(data, want);
}

} // namespace
