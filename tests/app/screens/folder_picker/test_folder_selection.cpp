// The folder picker's selection rules as a table: each case a series of
// user actions on a list of the root-files row and three folders, and the
// ticks, boxes and Continue it leaves.
#include <gtest/gtest.h>

#include <functional>

#include "ui/screens/folder_picker/folder_selection.h"

namespace orvacloud::testing {
namespace {

using Rules = main::FolderSelection;

// Rows 0 to 3 carry keys and start enabled; rows 4 to 9 are fillers with an empty key, disabled
// from the start. The tests below rely on this split by index.
Rules selective_list() {
    Rules r;
    for (const char* key : {"root_file_1001", "a", "b", "c"}) {
        r.rows.push_back(Json{{"object_key", key}, {"is_disabled", false}});
    }
    // Counts the four keyed rows, root_file_1001 included, but not the six fillers added next.
    r.total_root_folders = 4;
    for (int i = 0; i < 6; ++i) r.rows.push_back(Json{{"object_key", ""}, {"is_disabled", true}});
    r.set_sync_type(true);
    return r;
}

// One row of the table: the actions run on a new list, and the other fields are the state expected
// afterwards. The selection is compared as a vector, so the order of its keys matters as well as
// its content.
struct Case {
    const char* name;
    std::function<void(Rules&)> actions;
    std::vector<std::string> selection;
    bool select_all;
    bool cont;
    bool sync_all;
};

TEST(FolderSelection, ActionsLeaveTheExpectedTicksBoxesAndContinue) {
    const Case cases[] = {
        {"ticking every row sets select-all and orders the keys by row",
         [](Rules& r) {
             // Ticked out of order on purpose: keys kept in the order of the clicks would give c,
             // a, root_file_1001, b and fail.
             for (const char* k : {"c", "a", "root_file_1001", "b"}) r.select_row(k, true);
         },
         {"root_file_1001", "a", "b", "c"},
         true,
         true,
         false},
        {"unticking one of all keeps the others and clears select-all",
         [](Rules& r) {
             // A click on the box is played in two steps, first its value, then its handler, as in
             // the other select-all cases.
             r.select_all = true;
             r.select_all_click(true);
             r.select_row("b", false);
         },
         {"root_file_1001", "a", "c"},
         false,
         true,
         false},
        {"select-all never takes the empty rows",
         [](Rules& r) {
             // The list has ten rows, but only the four with a key may end up in the selection.
             r.select_all = true;
             r.select_all_click(true);
         },
         {"root_file_1001", "a", "b", "c"},
         true,
         true,
         false},
        {"unticking the only tick disables Continue",
         [](Rules& r) {
             r.select_row("a", true);
             r.select_row("a", false);
         },
         {},
         false,
         false,
         false},
        {"a tick twice or an untick of what is not ticked changes nothing",
         [](Rules& r) {
             r.select_row("a", true);
             // A second entry for the same key would make the selection two long and fail the
             // comparison.
             r.select_row("a", true);
             r.select_row("c", false);
         },
         {"a"},
         false,
         true,
         false},
        {"everything and back brings the ticks back",
         [](Rules& r) {
             r.select_row("b", true);
             r.sync_everything_click(true);
             // The ticks are emptied by the switch to everything, so b can only come back from a
             // copy kept aside.
             r.sync_selective_click(true);
         },
         {"b"},
         false,
         true,
         false},
        {"everything while select-all was set brings back nothing",
         [](Rules& r) {
             r.select_all = true;
             r.select_all_click(true);
             r.sync_everything_click(true);
             r.sync_selective_click(true);
         },
         {},
         false,
         false,
         false},
        {"everything empties the ticks and enables Continue",
         [](Rules& r) {
             r.select_row("a", true);
             // Continue is on with nothing ticked, so it cannot be worked out from the selection
             // alone.
             r.sync_everything_click(true);
         },
         {},
         false,
         true,
         true},
        {"a false everything and an inactive selective box do nothing",
         [](Rules& r) {
             r.select_row("a", true);
             r.sync_everything_click(false);
             r.sync_selective_click(false);
         },
         {"a"},
         false,
         true,
         false},
    };
    for (const auto& c : cases) {
        Rules r = selective_list();
        c.actions(r);
        EXPECT_EQ(r.selection, c.selection) << c.name;
        EXPECT_EQ(r.select_all, c.select_all) << c.name;
        EXPECT_EQ(r.cont_enabled, c.cont) << c.name;
        EXPECT_EQ(r.sync_all, c.sync_all) << c.name;
    }
}

TEST(FolderSelection, ModesDisableTheRealRowsAndConfirmOnlyAfterASelection) {
    Rules r = selective_list();
    EXPECT_FALSE(r.needs_confirmation());
    r.sync_everything_click(true);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(r.rows[i]["is_disabled"].get<bool>()) << i;
    r.sync_selective_click(true);
    // Only rows 0 to 3 are enabled again; enabling all ten would make the fillers clickable.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.rows[i]["is_disabled"].get<bool>(), i >= 4) << i;
    // No row was ticked in this test: going to everything and back is enough to turn the answer
    // from false to true.
    EXPECT_TRUE(r.needs_confirmation());
}

}  // namespace
}  // namespace orvacloud::testing
