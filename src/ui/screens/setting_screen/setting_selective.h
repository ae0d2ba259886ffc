// The settings window's storage tab (setting_selective): the account's
// id and quota texts, the usage bar with its legend, the family storage
// share (the owner's member rows, a member's share size), the plan texts
// and the promotional storage, with the family storage and promotions
// popups.  Filled by the window's data load; UI thread only.
#pragma once

#include <QPointer>
#include <QRectF>
#include <QWidget>
#include <utility>
#include <vector>

#include "client/settings.h"
#include "client/storage_tab.h"

class QLabel;
class QPainter;
class QVBoxLayout;

namespace orvacloud::main {

class Popup;

// A horizontal bar of coloured parts side by side, each as wide as its
// value's share of the sum.  Values pair with colours by position; a value
// without a colour is white.  A sum of 0, or values that are no numbers,
// draw an empty bar.
class StackedBar : public QWidget {
public:
    explicit StackedBar(QWidget* parent = nullptr);
    void set_values(std::vector<double> values, std::vector<QColor> colors);
    const std::vector<double>& values() const { return values_; }
    const std::vector<QColor>& colors() const { return colors_; }

    // The parts drawn in `area`, left to right (a value of 0 gives a part
    // of no width).
    static std::vector<std::pair<QRectF, QColor>> segments(const std::vector<double>& values,
                                                           const std::vector<QColor>& colors,
                                                           const QRectF& area);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Redraws every part; every repaint runs it, a move or resize included.
    void update_bar(QPainter& painter);

    std::vector<double> values_;
    std::vector<QColor> colors_;
};

// The bar's values and colours of a quota: photo, video, audio, others,
// family, then the free part; every part red over the allocation, the free
// part red when nothing is left.
std::pair<std::vector<double>, std::vector<QColor>> usage_bar_figures(
    const client::StorageBreakdown& breakdown);

// One row of the family list: picture, name, use.
class FamilyRow : public QWidget {
public:
    FamilyRow(const Json& row, QWidget* parent = nullptr);
};

class SettingSelective : public QWidget {
public:
    explicit SettingSelective(QWidget* parent = nullptr);

    // The data load's results: the account (users answer) and the family
    // share.  A failed family request ends the fill after the account id,
    // as the service gave nothing to show for the rest.
    void fill(const client::SettingsAccount& account,
              const client::Result<client::FamilyView>& family);
    // Leaving: the family rows go.
    void on_leave();
    // The rows shown now.
    std::vector<FamilyRow*> family_rows() const;

    void promotions_pop();
    void family_storage_pop();
    // Brings the settings window back once the network returned.
    void network_restore_selectnsync();
    static void restore_selectnsync();

    StackedBar* bar() const { return bar_; }
    // The popup opened last (family storage or promotions).
    Popup* popup() const { return popup_; }
    // Delay before the window is shown again after the network returned
    // (tests shorten it).
    static void set_restore_delay_ms(int ms);

private:
    QWidget* find(const char* id) const;
    void fill_profile(const client::SettingsAccount& account);
    void fill_family(const client::FamilyView& family);
    void fill_quota(const Json& quota);
    // The usage bar of the quota's figures.
    void graph_draw(const client::StorageBreakdown& breakdown);

    StackedBar* bar_ = nullptr;
    // The family rows (FamilyRow), one under the other.
    QWidget* family_list_ = nullptr;
    QVBoxLayout* family_rows_ = nullptr;
    QPointer<Popup> popup_;
};

}  // namespace orvacloud::main
