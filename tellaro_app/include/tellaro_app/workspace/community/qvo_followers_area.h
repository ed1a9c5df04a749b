#pragma once

#include <QListView>
#include <QWidget>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace tlr {

class QvoCommunityListModel;
class QvoCommunityScreen;
class QvoNotice;

// The followers' controls above their list: the count, the sort and city choices, "Proposer à la sélection"
// with the number picked, "Proposer à tous les abonnés" and the notice about grouped sending. The choices are
// filled again only when their options change, so an open drop-down survives a redraw.
class QvoFollowersArea : public QWidget {
    Q_OBJECT

public:
    explicit QvoFollowersArea(QvoCommunityScreen& screen, QWidget* parent = nullptr);
    void refresh();

    // The city choices of the answer: "Toutes les villes" first, a later option of the same value replacing
    // the label of the earlier one, and the chosen city kept (labelled with itself) when no option holds it.
    static std::vector<std::pair<std::string, QString>> cityChoices(const nlohmann::json& data,
                                                                    const std::string& city);

private:
    void fill(QComboBox* box, const std::vector<std::pair<std::string, QString>>& choices, const std::string& value,
              std::string& key);

    QvoCommunityScreen& _screen;
    QLabel* _count = nullptr;
    QComboBox* _sort = nullptr;
    QComboBox* _city = nullptr;
    QPushButton* _selection = nullptr;
    QPushButton* _all = nullptr;
    QvoNotice* _grouped = nullptr;
    std::string _sortKey;
    std::string _cityKey;
};

// The campaigns started from the screen, one painted card each, with "Vérifier l’avancement".
class QvoCampaignList : public QListView {
    Q_OBJECT

public:
    explicit QvoCampaignList(QvoCommunityScreen& screen, QWidget* parent = nullptr);
    void refresh();
    QvoCommunityListModel* model() const { return _model; }

    // "<status> · Envoyés : n / total" and "Ignorés : n · Échecs : n", translated.
    static QString progress(const nlohmann::json& campaign);

private:
    QvoCommunityScreen& _screen;
    QvoCommunityListModel* _model = nullptr;
};

} // namespace tlr
