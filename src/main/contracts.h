// What the shell and the shared popups need of screens that are built
// elsewhere.  A screen class implements the contract of its name besides
// root::Screen; the shell finds it with dynamic_cast.
#pragma once

#include <QPointer>
#include <string>

#include "base/json.h"

namespace orvacloud::main {

class PopupWindow;

// folder_picker (SelectFoldersWin).  Widgets by id: `sync_all`,
// `sync_selective` (checkable buttons), `cont_btn`, `folderwin_skip`.
class FolderPickerContract {
public:
    virtual ~FolderPickerContract() = default;
    // The user confirmed continuing without the root-files row.
    bool popup_cont = false;
    // The loading popup Continue opened.
    QPointer<PopupWindow> popup;
    virtual void on_continue() = 0;
    virtual void on_skip() = 0;
    virtual void sync_everything_click(bool value) = 0;
};

// openlink (OpenLink): the link's address once made, and the item shared
// (`objectType` "FE" file or "FR" folder, `objectName`).
class OpenLinkContract {
public:
    virtual ~OpenLinkContract() = default;
    std::string share_key;
    Json obj_details = Json::object();
};

// faultwin (FaultWin): what differs between the sync folder and the tree.
class FaultWinContract {
public:
    virtual ~FaultWinContract() = default;
    Json delta_dwn_data = Json::object();
    Json delta_upl_data = Json::object();
    Json delta_dwn_folders = Json::array();
    Json delta_upl_folders = Json::array();
};

}  // namespace orvacloud::main
