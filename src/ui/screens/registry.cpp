/*
 * Ties screen names to the code that builds the screens, and clears the data those screens leave
 * behind. register_all_screens hands the registry one name and one factory per class; a factory
 * runs when it is called, so registering builds no screen. reset_screen_models works on the other
 * side: the models are reached through accessor functions and not through a screen, so it needs no
 * screen to exist. The two functions share no state of their own.
 */
#include "ui/screens/registry.h"

#include "ui/screens/backup_picker/backup_picker_model.h"
#include "ui/screens/backup_picker/backup_picker_screen.h"
#include "ui/screens/faultwin/faultwin_screen.h"
#include "ui/screens/folder_picker/folder_picker_model.h"
#include "ui/screens/folder_picker/folder_picker_screen.h"
#include "ui/screens/home_loc/home_loc_screen.h"
#include "ui/screens/login/login_screen.h"
#include "ui/screens/message/message_screen.h"
#include "ui/screens/openlink/openlink_model.h"
#include "ui/screens/openlink/openlink_screen.h"
#include "ui/screens/orva_cloud_tray/tray_model.h"
#include "ui/screens/orva_cloud_tray/tray_screen.h"
#include "ui/screens/orvaid/orvaid_screen.h"
#include "ui/screens/otp/otp_screen.h"
#include "ui/screens/peershare/peershare_model.h"
#include "ui/screens/peershare/peershare_screen.h"
#include "ui/screens/qr_mark/qr_mark_screen.h"
#include "ui/screens/setting_screen/setting_model.h"
#include "ui/screens/setting_screen/setting_screen.h"
#include "ui/screens/trivia/trivia_screen.h"
#include "ui/screens/updatewin/updatewin_screen.h"
#include "ui/shell/screen.h"

namespace orvacloud::main {

// The string is the key a screen is found by and the lambda its factory. The lambdas capture
// nothing, so they stay valid after this function returns, and each call gives a new screen owned
// by the caller through the unique_ptr. The key is plain text: renaming a class does not change
// it, and a misspelt key still compiles.
void register_all_screens() {
    root::register_screen_class("MessageScreen", [] { return std::make_unique<MessageScreen>(); });
    root::register_screen_class("PeerShare", [] { return std::make_unique<PeerShare>(); });
    root::register_screen_class("OpenLink", [] { return std::make_unique<OpenLink>(); });
    root::register_screen_class("BackupFoldersWin",
                                [] { return std::make_unique<BackupFoldersWin>(); });
    root::register_screen_class("FaultWin", [] { return std::make_unique<FaultWin>(); });
    root::register_screen_class("RootLocation", [] { return std::make_unique<RootLocation>(); });
    root::register_screen_class("TriviaWin1", [] { return std::make_unique<TriviaWin1>(); });
    root::register_screen_class("TriviaWin2", [] { return std::make_unique<TriviaWin2>(); });
    root::register_screen_class("TriviaWin3", [] { return std::make_unique<TriviaWin3>(); });
    root::register_screen_class("LoginWindow", [] { return std::make_unique<LoginWindow>(); });
    root::register_screen_class("OrvaCloudTray", [] { return std::make_unique<OrvaCloudTray>(); });
    root::register_screen_class("NotificationWin",
                                [] { return std::make_unique<NotificationWin>(); });
    root::register_screen_class("OtpWindow", [] { return std::make_unique<OtpWindow>(); });
    root::register_screen_class("QRWindow", [] { return std::make_unique<QRWindow>(); });
    root::register_screen_class("OrvaIdLoginWindow",
                                [] { return std::make_unique<OrvaIdLoginWindow>(); });
    root::register_screen_class("SelectFoldersWin",
                                [] { return std::make_unique<SelectFoldersWin>(); });
    root::register_screen_class("SettingWin", [] { return std::make_unique<SettingWin>(); });
}

// A screen with a model of its own needs a line here too, or its data outlives the reset.
void reset_screen_models() {
    backup_picker_model().reset();
    folder_picker_model().reset();
    openlink_model().reset();
    peershare_model().reset();
    setting_model().reset();
    tray_model().reset();
    // The queue is emptied as a step of its own after the tray model's reset, so that no waiting
    // notification is carried over.
    tray_model().notification_queue.drain();
}

}  // namespace orvacloud::main
