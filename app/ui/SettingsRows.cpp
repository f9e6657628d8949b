/*
 * Provides the widgets that settings rows are built from. ElidedLabel paints its own middle-elided
 * text and installs, once per process, an accessibility factory that exposes the full text.
 * OutcomeNote and showOutcome render a success or failure line as a coloured symbol plus text.
 * NetworkBridgeSection edits a NetworkBridgeSettings two ways: each user edit goes straight to a
 * setter, and each settings signal calls a show* method that rewrites a field only when its text
 * differs. PresetRow, StatusForgetButton and ClientRow hand edits and forget clicks to callbacks
 * supplied by their owner.
 */
#include "ui/SettingsRows.h"

#include <QAccessibleWidget>
#include <QComboBox>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "core/NetworkBridgeSettings.h"
#include "ui/ViewStyle.h"

namespace orvane {

namespace {

constexpr int kLabelWidth = 90;

// A field with its label on the left, as the rows of a form.
QWidget* labeledRow(const QString& label, QWidget* field, QWidget* parent) {
    // The label is made the field's buddy, so a mnemonic in the label moves focus to the field.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(label, row);
    // A shared minimum width lines up the fields of stacked rows whose labels are shorter than 90
    // pixels.
    title->setMinimumWidth(kLabelWidth);
    title->setBuddy(field);
    layout->addWidget(title);
    layout->addWidget(field, 1);
    return row;
}

QLabel* caption(const QString& text, QWidget* parent) {
    // Word wrap lets long explanatory captions fill the width instead of widening the section.
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    style::setFont(*label, style::kCaption);
    style::makeSecondary(*label);
    return label;
}

}  // namespace

// ---- ElidedLabel ------------------------------------------------------------------------

namespace {

// Painted by hand, the label has no text of its own for assistive technology: it
// is offered as static text named by the whole text, however much is shown.
class ElidedLabelAccessible : public QAccessibleWidget {
public:
    explicit ElidedLabelAccessible(ElidedLabel* label)
        : QAccessibleWidget(label, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override {
        // Assistive technology gets the full text as the name even when the painted text is
        // elided; other text roles fall back to the widget defaults.
        if (t == QAccessible::Name) return static_cast<ElidedLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

// The factory answers only for widgets whose class name is "orvane::ElidedLabel"; it returns null
// for everything else, so other classes keep their usual interface.
QAccessibleInterface* elidedLabelAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("orvane::ElidedLabel") && object && object->isWidgetType())
        return new ElidedLabelAccessible(static_cast<ElidedLabel*>(object));
    return nullptr;
}

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    // A function-local static is initialised once per process, so the factory is installed by the
    // first label ever created and never again.
    static const bool installed = (QAccessible::installFactory(elidedLabelAccessible), true);
    (void)installed;
    // A fixed vertical policy keeps the label exactly one text line high.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text_);
}

QSize ElidedLabel::sizeHint() const {
    // The preferred size fits the whole text on one line; paintEvent elides only when the layout
    // gives less.
    return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    // The minimum leaves room for one character on each side of the ellipsis.
    return {fontMetrics().horizontalAdvance(QStringLiteral("M…M")), fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    // Middle elision keeps both the start and the end of the text, for example of a client id,
    // visible at any width.
    const QString shown = fontMetrics().elidedText(text_, Qt::ElideMiddle, width());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// ---- OutcomeNote --------------------------------------------------------------------------

OutcomeNote::OutcomeNote(QWidget* parent) : QWidget(parent) {
    // The note starts hidden and appears only when setText receives non-empty text.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("outcomeIcon"));
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("outcomeLabel"));
    label_->setWordWrap(true);
    style::setFont(*label_, style::kCaption);
    layout->addWidget(icon_, 0, Qt::AlignTop);
    layout->addWidget(label_, 1);
    setVisible(false);
}

void OutcomeNote::setText(const QString& text) {
    // Empty text hides the note. Any other text is always shown as a failure, with the warning
    // symbol in red.
    setVisible(!text.isEmpty());
    if (!text.isEmpty()) showOutcome(*icon_, *label_, text, true);
}

QString OutcomeNote::text() const {
    // A hidden note reports no text, even though its label still holds the last message.
    return isHidden() ? QString() : label_->text();
}

void showOutcome(QLabel& icon, QLabel& label, const QString& text, bool failed) {
    const QIcon symbol = failed ? style::warningSymbol() : style::checkmarkSymbol();
    // The symbol is scaled to the label's line height so the icon matches the text.
    const int size = label.fontMetrics().height();
    icon.setPixmap(symbol.pixmap(size, size));
    // The "symbol" property records which symbol is shown, so it can be read back from the widget.
    icon.setProperty("symbol", failed ? QStringLiteral("exclamationmark.triangle")
                                      : QStringLiteral("checkmark.circle"));
    label.setText(text);
    style::setTextColor(label, failed ? style::kRed : style::kGreen);
}

// ---- NetworkBridgeSection ---------------------------------------------------------------

const QString NetworkBridgeSection::kApiKeyPrompt = QStringLiteral("tvk_…");
const QString NetworkBridgeSection::kApiKeyNotStored = QStringLiteral(
    "Not saved: the keyring could not store the API key. It is used until "
    "Orvane quits.");

// resultRow_ is an OutcomeNote, but its icon and label are driven directly through showOutcome so
// that a successful test can show a checkmark. showTestResult, not setText, controls its
// visibility.
NetworkBridgeSection::NetworkBridgeSection(NetworkBridgeSettings& bridge,
                                           std::function<void()> reconnect, QWidget* parent)
    : QWidget(parent), bridge_(bridge), reconnect_(std::move(reconnect)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    foundPicker_ = new QComboBox(this);
    foundPicker_->setObjectName(QStringLiteral("foundPicker"));
    foundRow_ = labeledRow(QStringLiteral("Found:"), foundPicker_, this);
    foundRow_->setObjectName(QStringLiteral("foundRow"));
    layout->addWidget(foundRow_);

    urlField_ = new QLineEdit(this);
    urlField_->setObjectName(QStringLiteral("urlField"));
    urlField_->setPlaceholderText(NetworkBridgeSettings::exampleURL());
    layout->addWidget(labeledRow(QStringLiteral("Bridge URL:"), urlField_, this));

    apiKeyField_ = new QLineEdit(this);
    apiKeyField_->setObjectName(QStringLiteral("apiKeyField"));
    apiKeyField_->setEchoMode(QLineEdit::Password);
    apiKeyField_->setPlaceholderText(kApiKeyPrompt);
    layout->addWidget(labeledRow(QStringLiteral("API key:"), apiKeyField_, this));
    apiKeyError_ = new OutcomeNote(this);
    apiKeyError_->setObjectName(QStringLiteral("apiKeyError"));
    layout->addWidget(apiKeyError_);

    auto* result = new OutcomeNote(this);
    resultRow_ = result;
    resultRow_->setObjectName(QStringLiteral("resultRow"));
    resultIcon_ = result->icon();
    resultLabel_ = result->label();
    layout->addWidget(resultRow_);

    auto* buttons = new QHBoxLayout;
    testButton_ = new QPushButton(QStringLiteral("Test"), this);
    testButton_->setObjectName(QStringLiteral("testButton"));
    reconnectButton_ = new QPushButton(QStringLiteral("Reconnect"), this);
    reconnectButton_->setObjectName(QStringLiteral("reconnectButton"));
    buttons->addWidget(testButton_);
    buttons->addWidget(reconnectButton_);
    buttons->addStretch(1);
    layout->addLayout(buttons);

    layout->addWidget(
        caption(QStringLiteral("Create a client in the bridge's web interface for the "
                               "API key. The bridge keeps the desk connected; Orvane "
                               "only opens a session to it."),
                this));

    // activated fires only for a choice the user makes, never for the programmatic index changes
    // in takeBridge and showBridges.
    QObject::connect(foundPicker_, &QComboBox::activated, this,
                     [this](int index) { takeBridge(index); });
    // Every keystroke is stored at once. The bridgeURLChanged echo reaches showURL, which finds
    // the text equal and leaves the cursor alone.
    QObject::connect(urlField_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { bridge_.setBridgeURL(text); });
    QObject::connect(apiKeyField_, &QLineEdit::textEdited, this,
                     [this](const QString& text) { bridge_.setApiKey(text); });
    QObject::connect(testButton_, &QPushButton::clicked, this, [this] {
        // The task captures the settings object rather than the section, so it never uses the
        // section itself.
        NetworkBridgeSettings& settings = bridge_;
        startMainTask([&settings] { return settings.test(); });
    });
    QObject::connect(reconnectButton_, &QPushButton::clicked, this, [this] { reconnect_(); });

    QObject::connect(&bridge_, &NetworkBridgeSettings::discoveredBridgesChanged, this,
                     [this] { showBridges(); });
    QObject::connect(&bridge_, &NetworkBridgeSettings::bridgeURLChanged, this, [this] {
        showURL();
        updateReconnect();
    });
    QObject::connect(&bridge_, &NetworkBridgeSettings::apiKeyChanged, this, [this] {
        showApiKey();
        updateReconnect();
    });
    QObject::connect(&bridge_, &NetworkBridgeSettings::apiKeyStoreFailedChanged, this,
                     [this] { showApiKeyError(); });
    QObject::connect(&bridge_, &NetworkBridgeSettings::backendChanged, this,
                     [this] { updateReconnect(); });
    QObject::connect(&bridge_, &NetworkBridgeSettings::testResultChanged, this,
                     [this] { showTestResult(); });

    // Fills every widget from the current settings, since the signals above only report later
    // changes.
    showBridges();
    showURL();
    showApiKey();
    showApiKeyError();
    showTestResult();
    updateReconnect();
}

QString NetworkBridgeSection::pickerText(const tolvek::DiscoveredBridge& bridge) {
    // The picker entry reads as the bridge's name followed by its version in parentheses.
    return bridge.name() + QStringLiteral(" (") + bridge.version + u')';
}

void NetworkBridgeSection::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Discovery runs only while the section is on screen; hideEvent stops it.
    bridge_.startDiscovery();
}

void NetworkBridgeSection::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    bridge_.stopDiscovery();
}

void NetworkBridgeSection::takeBridge(int index) {
    // The picker is a menu of bridges, not a setting: it always reads "Choose a bridge…".
    const QString id = foundPicker_->itemData(index).toString();
    // Resetting before anything else keeps the placeholder showing, even when the choice leads
    // nowhere.
    foundPicker_->setCurrentIndex(0);
    // The placeholder at index 0 carries no data, so choosing it yields an empty id and does
    // nothing.
    if (id.isEmpty()) return;
    // If the chosen bridge has left the discovered list since the picker was filled, no id matches
    // and nothing happens. A match is copied into the task.
    for (const tolvek::DiscoveredBridge& bridge : bridge_.discoveredBridges()) {
        if (bridge.id != id) continue;
        NetworkBridgeSettings& settings = bridge_;
        startMainTask([&settings, bridge] { return settings.use(bridge); });
        return;
    }
}

void NetworkBridgeSection::showBridges() {
    const QList<tolvek::DiscoveredBridge> bridges = bridge_.discoveredBridges();
    // The Found row is hidden while discovery has found nothing.
    foundRow_->setVisible(!bridges.isEmpty());
    foundPicker_->clear();
    // The placeholder is re-added first at every refill, so takeBridge can rely on index 0 having
    // no data.
    foundPicker_->addItem(QStringLiteral("Choose a bridge…"));
    for (const tolvek::DiscoveredBridge& bridge : bridges)
        foundPicker_->addItem(pickerText(bridge), bridge.id);
    foundPicker_->setCurrentIndex(0);
}

void NetworkBridgeSection::showURL() {
    // Only a change from elsewhere (a resolved bridge) replaces the text being typed.
    if (urlField_->text() != bridge_.bridgeURL()) urlField_->setText(bridge_.bridgeURL());
}

void NetworkBridgeSection::showApiKey() {
    // Same rule as the URL: the field is rewritten only when the stored key differs from what it
    // shows.
    if (apiKeyField_->text() != bridge_.apiKey()) apiKeyField_->setText(bridge_.apiKey());
}

void NetworkBridgeSection::showApiKeyError() {
    // A failed keyring store shows the fixed message; otherwise the note is hidden.
    apiKeyError_->setText(bridge_.apiKeyStoreFailed() ? kApiKeyNotStored : QString());
}

void NetworkBridgeSection::showTestResult() {
    const std::optional<QString> result = bridge_.testResult();
    // No result yet (nullopt) hides the row. Otherwise testFailed picks between the warning and
    // the checkmark.
    resultRow_->setVisible(result.has_value());
    if (!result) return;
    showOutcome(*resultIcon_, *resultLabel_, *result, bridge_.testFailed());
}

void NetworkBridgeSection::updateReconnect() {
    // Reconnect is enabled only while the settings report an active bridge.
    reconnectButton_->setEnabled(bridge_.activeBridge().has_value());
}

// ---- PresetRow --------------------------------------------------------------------------

PresetRow::PresetRow(qint64 presetID, const QString& formattedHeight, const QString& name,
                     std::function<void(const QString&)> writeName, std::function<void()> onForget,
                     QWidget* parent)
    : QWidget(parent), presetID_(presetID) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);

    auto* column = new QWidget(this);
    column->setFixedWidth(96);
    auto* lines = new QVBoxLayout(column);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    // The title is built from the preset id, so preset 2 reads "Preset 2".
    title_ = new QLabel(QStringLiteral("Preset %1").arg(presetID), column);
    title_->setObjectName(QStringLiteral("titleLabel"));
    style::setFont(*title_, 1.0, QFont::Medium);
    height_ = new QLabel(formattedHeight, column);
    height_->setObjectName(QStringLiteral("heightLabel"));
    style::setFont(*height_, style::kCaption);
    style::makeSecondary(*height_);
    lines->addWidget(title_);
    lines->addWidget(height_);
    layout->addWidget(column, 0, Qt::AlignVCenter | Qt::AlignLeft);

    nameField_ = new QLineEdit(name, this);
    nameField_->setObjectName(QStringLiteral("nameField"));
    nameField_->setPlaceholderText(QStringLiteral("Name (optional)"));
    layout->addWidget(nameField_, 1, Qt::AlignVCenter);

    forgetButton_ = new QPushButton(QStringLiteral("Forget"), this);
    forgetButton_->setObjectName(QStringLiteral("forgetButton"));
    style::setFont(*forgetButton_, style::kCaption);
    style::setTextColor(*forgetButton_, style::kRed);  // destroys the preset
    layout->addWidget(forgetButton_, 0, Qt::AlignVCenter);

    // writeName is moved into the connection and called with the raw text on every user edit.
    QObject::connect(nameField_, &QLineEdit::textEdited, this,
                     [writeName = std::move(writeName)](const QString& text) { writeName(text); });
    QObject::connect(forgetButton_, &QPushButton::clicked, this,
                     [onForget = std::move(onForget)] { onForget(); });
}

void PresetRow::showName(const QString& name) {
    // The stored name is the field's text trimmed; the blank just typed stays.
    if (nameField_->text().trimmed() == name) return;
    // Example: with "Desk " typed and "Desk" stored, the trimmed text matches and the trailing
    // space is kept; a different stored name overwrites the field.
    nameField_->setText(name);
}

// ---- StatusForgetButton -----------------------------------------------------------------

StatusForgetButton::StatusForgetButton(ClientStatus status, std::function<void()> onForget,
                                       QWidget* parent)
    : QAbstractButton(parent), status_(status) {
    style::setFont(*this, style::kCaption, QFont::Medium);
    setCursor(Qt::PointingHandCursor);
    setText(displayName(status_));
    setToolTip(QStringLiteral("Status: ") + displayName(status_));
    // The animation carries hoverProgress_ between 0 and 1 over 120 ms and repaints at each step.
    animation_ = new QVariantAnimation(this);
    animation_->setDuration(120);
    animation_->setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) {
                         hoverProgress_ = value.toDouble();
                         update();
                     });
    QObject::connect(this, &QAbstractButton::clicked, this,
                     [onForget = std::move(onForget)] { onForget(); });
}

QColor StatusForgetButton::colorAt(double hoverProgress) const {
    // The resting colour follows the status: orange for pending, green for allowed, red otherwise.
    // Hovering blends each channel toward red.
    QColor rest = style::kRed;
    if (status_ == ClientStatus::pending) rest = style::kOrange;
    if (status_ == ClientStatus::allowed) rest = style::kGreen;
    // Linear blend with rounding: at progress 0.5 a channel going from 0 to 255 becomes int(0 +
    // 127.5 + 0.5) = 128.
    const auto mix = [hoverProgress](int from, int to) {
        return int(from + (to - from) * hoverProgress + 0.5);
    };
    return QColor(mix(rest.red(), style::kRed.red()), mix(rest.green(), style::kRed.green()),
                  mix(rest.blue(), style::kRed.blue()));
}

QSize StatusForgetButton::sizeHint() const {
    // Wide enough for each of its texts, so the badge keeps its size while hovered.
    int textWidth = 0;
    // Measures both the status name and "Forget" so that the text swap on hover never resizes the
    // badge.
    for (const QString& text : {displayName(status_), QStringLiteral("Forget")})
        textWidth = std::max(textWidth, fontMetrics().horizontalAdvance(text));
    // The badge gets 10 pixels of padding per side and a floor of 72 pixels wide, and is one text
    // line plus 3 pixels above and below high.
    return {std::max(72, textWidth + 2 * 10), fontMetrics().height() + 2 * 3};
}

void StatusForgetButton::setHovering(bool hovering) {
    // Repeated enter or leave events change nothing, so a running animation is not restarted.
    if (isHovering_ == hovering) return;
    isHovering_ = hovering;
    setText(hovering ? QStringLiteral("Forget") : displayName(status_));
    setToolTip(hovering ? QStringLiteral("Forget this client")
                        : QStringLiteral("Status: ") + displayName(status_));
    animation_->stop();
    // Starting from the current progress lets a reversal in mid-fade continue smoothly instead of
    // jumping to an end.
    animation_->setStartValue(hoverProgress_);
    animation_->setEndValue(hovering ? 1.0 : 0.0);
    animation_->start();
}

void StatusForgetButton::enterEvent(QEnterEvent* event) {
    QAbstractButton::enterEvent(event);
    setHovering(true);
}

void StatusForgetButton::leaveEvent(QEvent* event) {
    QAbstractButton::leaveEvent(event);
    setHovering(false);
}

void StatusForgetButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor foreground = colorAt(hoverProgress_);
    QColor background = foreground;
    // The fill is the text colour at 20% opacity, so the capsule tints along with the hover blend.
    background.setAlphaF(0.2f);
    // A half-pixel inset keeps the antialiased edge inside the widget.
    const QRectF capsule = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    // A radius of half the height gives fully round ends.
    painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
    painter.setPen(foreground);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// ---- ClientRow --------------------------------------------------------------------------

bool ClientRow::hasDistinctName(const RegisteredClient& client) {
    // An empty name, or a name equal to the id, adds nothing, so only the id is shown.
    return !client.name.isEmpty() && client.name != client.id;
}

ClientRow::ClientRow(const RegisteredClient& client, std::function<void()> onForget,
                     QWidget* parent)
    : QWidget(parent), client_(client) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->setSpacing(12);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    id_ = new ElidedLabel(client.id, this);
    // With a distinct name, the name leads and the id drops to a secondary caption line; otherwise
    // the id alone is shown in regular monospace.
    if (hasDistinctName(client)) {
        name_ = new QLabel(client.name, this);
        name_->setTextFormat(Qt::PlainText);  // the client chose it: no markup
        style::setFont(*name_, 1.0, QFont::Medium);
        lines->addWidget(name_);
        style::setMonospaced(*id_, style::kCaption);
        style::makeSecondary(*id_);
    } else {
        style::setMonospaced(*id_);
    }
    lines->addWidget(id_);
    layout->addLayout(lines, 1);

    badge_ = new StatusForgetButton(client.status, std::move(onForget), this);
    layout->addWidget(badge_, 0, Qt::AlignVCenter);

    // Object names are set last, and the name label gets one only when it was created.
    id_->setObjectName(QStringLiteral("idLabel"));
    if (name_) name_->setObjectName(QStringLiteral("nameLabel"));
    badge_->setObjectName(QStringLiteral("badge"));
}

}  // namespace orvane
