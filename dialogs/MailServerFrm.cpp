/*
 * Edits the MailServer section of config.ini. It holds six account values, which are scrambled
 * with the settings' key, and four plain transport values (port, security and two timeouts), where
 * an empty value means the run's default. Each show the program asks for reads the section afresh
 * into the Enc and Dec members and then fills the controls; a read or unscramble error leaves
 * every control unchanged. Saving scrambles the typed account values and writes them, together
 * with the transport keys that qualify, in one settings.write call. The test button hands the
 * typed, unsaved values, plus the saved CAFile and HeloName, to a ConnectionTestRunner.
 */
#include "dialogs/MailServerFrm.h"

#include "app/Settings.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/MailSession.h"
#include "support/TimeLimits.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

namespace
{

// Every key this window reads or writes lives in this section.
const QString Section = QStringLiteral("MailServer");

// What the run takes when a plain transport key is absent or empty; the window shows it as the value.
QString PlainDefault(const QString &key)
{
    // Port gives "25" and the timeouts give the TimeLimits constants. Any other key, including
    // Security, gives an empty string, which matches the empty data of the "自动" item.
    if (key == QLatin1String("Port"))
        return QStringLiteral("25");
    if (key == QLatin1String("ConnectTimeout"))
        return QString::number(DefaultMailConnectTimeoutSeconds);
    if (key == QLatin1String("Timeout"))
        return QString::number(DefaultMailTimeoutSeconds);
    return {};
}

// A stored value, or the default the run takes for an empty one.
QString OrDefault(const QString &value, const QString &key)
{
    // For Port, "  " gives "25", while "587" is returned as stored and untrimmed.
    return value.trimmed().isEmpty() ? PlainDefault(key) : value;
}

void setSecurity(QComboBox *combo, const QString &value)
{
    // The lookup is trimmed and lower-cased, so " SSL " selects the "ssl" item and an empty value
    // selects "自动".
    int index = combo->findData(value.trimmed().toLower());
    if (index < 0) {
        // Kept as stored, so saving does not lose it; the run reports it.
        combo->addItem(value, value);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

} // namespace

TFrmMailServer::TFrmMailServer(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    // Fixed at 352×343 with only a close button.
    PrepareWindow(this, QStringLiteral("设置邮件服务器"), QSize(352, 343), TitleButtons::CloseOnly, false);
    createAccountFields();
    createTransportFields();
    layOutFields();
    setKeyboardOrder();

    connect(btnSave, &QPushButton::clicked, this, &TFrmMailServer::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TFrmMailServer::btnCancelClick);
    connect(btnTest, &QPushButton::clicked, this, &TFrmMailServer::btnTestClick);
    // Only records Dir; the section is read on the first show.
    FormCreate();
}

void TFrmMailServer::createAccountFields()
{
    edHost = new QLineEdit(this);
    edSenderMail = new QLineEdit(this);
    edUsername = new QLineEdit(this);
    edPassword = new QLineEdit(this);
    MaskPassword(edPassword);
    cbAuthType = new QCheckBox(QStringLiteral("发送服务器需要身份验证"), this);
    // A first default only; FormShow sets it from the stored AuthType.
    cbAuthType->setChecked(true);
    Bevel1 = new QFrame(this);
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    edAdminEmail = new QLineEdit(this);
    edAdminEmail->setToolTip(QStringLiteral("邮件发送结果会发到管理员邮箱!"));
    btnSave = new QPushButton(QStringLiteral("保存"), this);
    btnSave->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
}

void TFrmMailServer::createTransportFields()
{
    edPort = new QLineEdit(this);
    // QIntValidator accepts an empty text as intermediate, so the field can be left empty, which
    // means the default port.
    edPort->setValidator(new QIntValidator(1, 65535, edPort));
    cbSecurity = new QComboBox(this);
    // Empty data stands for automatic and is what gets saved as Security when this item is
    // selected.
    cbSecurity->addItem(QStringLiteral("自动"), QString());
    cbSecurity->setToolTip(QStringLiteral("自动: 服务器支持时用 STARTTLS 加密"));
    cbSecurity->addItem(QStringLiteral("不加密"), QStringLiteral("none"));
    cbSecurity->addItem(QStringLiteral("STARTTLS"), QStringLiteral("starttls"));
    cbSecurity->addItem(QStringLiteral("SSL/TLS"), QStringLiteral("ssl"));
    edConnectTimeout = new QLineEdit(this);
    // The upper bounds come from TimeLimits, so a typed timeout stays within what the run allows.
    edConnectTimeout->setValidator(new QIntValidator(1, MaxMailConnectTimeoutSeconds, edConnectTimeout));
    edTimeout = new QLineEdit(this);
    edTimeout->setValidator(new QIntValidator(1, MaxMailTimeoutSeconds, edTimeout));
    // The run's defaults, shown as values from the first opening on, even one whose loading fails.
    edPort->setText(PlainDefault(QStringLiteral("Port")));
    edConnectTimeout->setText(PlainDefault(QStringLiteral("ConnectTimeout")));
    edTimeout->setText(PlainDefault(QStringLiteral("Timeout")));
    btnTest = new QPushButton(QStringLiteral("测试连接"), this);
    // When this button has focus, Enter still goes to Save, the default button, instead of
    // starting a test.
    btnTest->setAutoDefault(false);
    pbTest = new QProgressBar(this);
    pbTest->setFixedWidth(60);
    // The runner is given the button and the bar it drives during a test; btnTestClick starts it.
    connectionTest = new ConnectionTestRunner(this, btnTest, pbTest);
}

void TFrmMailServer::layOutFields()
{
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(7);
    int row = 0;
    // Each caption is right-aligned and made the buddy of its control, so a mnemonic such as &SMTP
    // focuses the host field. The label is returned so that a caller can re-point its buddy.
    const auto addRow = [&](const QString &caption, QWidget *control) {
        auto *label = new QLabel(caption, this);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setBuddy(control);
        NameAfterLabel(label);
        grid->addWidget(label, row, 0);
        grid->addWidget(control, row, 1);
        ++row;
        return label;
    };
    addRow(QStringLiteral("服务器(&SMTP) :"), edHost);
    addRow(QStringLiteral("发送者邮箱 :"), edSenderMail);
    addRow(QStringLiteral("帐    户    名 :"), edUsername);
    addRow(QStringLiteral("密            码 :"), edPassword);
    addRow(QStringLiteral("认 证  方 式 :"), cbAuthType);

    auto *portRow = new QHBoxLayout;
    portRow->addWidget(edPort, 1);
    auto *securityLabel = new QLabel(QStringLiteral("加密 :"), this);
    securityLabel->setBuddy(cbSecurity);
    portRow->addWidget(securityLabel);
    portRow->addWidget(cbSecurity, 3);
    auto *portHolder = new QWidget(this);
    portHolder->setLayout(portRow);
    portRow->setContentsMargins(0, 0, 0, 0);
    // The row's control is the holder widget, so the buddy is moved to the port edit itself, and
    // NameAfterLabel runs again after that change.
    QLabel *portLabel = addRow(QStringLiteral("端    口 :"), portHolder);
    portLabel->setBuddy(edPort);
    NameAfterLabel(portLabel);
    NameAfterLabel(securityLabel);

    auto *timeoutRow = new QHBoxLayout;
    timeoutRow->setContentsMargins(0, 0, 0, 0);
    timeoutRow->addWidget(edConnectTimeout, 1);
    auto *timeoutLabel = new QLabel(QStringLiteral("应答超时(秒) :"), this);
    timeoutLabel->setBuddy(edTimeout);
    timeoutRow->addWidget(timeoutLabel);
    timeoutRow->addWidget(edTimeout, 1);
    auto *timeoutHolder = new QWidget(this);
    timeoutHolder->setLayout(timeoutRow);
    QLabel *connectLabel = addRow(QStringLiteral("连接超时(秒) :"), timeoutHolder);
    connectLabel->setBuddy(edConnectTimeout);
    NameAfterLabel(connectLabel);
    NameAfterLabel(timeoutLabel);

    // The bevel is placed directly, not through addRow, so the row counter is advanced here.
    grid->addWidget(Bevel1, row++, 0, 1, 2);
    MakeRed(addRow(QStringLiteral("管理员邮箱:"), edAdminEmail), true);

    LayOutTestedWindow(this, grid, QMargins(14, 12, 14, 10), btnTest, pbTest, btnSave, btnCancel);
}

void TFrmMailServer::setKeyboardOrder()
{
    // Tab runs through the account fields and the buttons first, then on to the administrator
    // address, the transport fields and the test button.
    setTabOrder(edHost, edSenderMail);
    setTabOrder(edSenderMail, edUsername);
    setTabOrder(edUsername, edPassword);
    setTabOrder(edPassword, cbAuthType);
    setTabOrder(cbAuthType, btnSave);
    setTabOrder(btnSave, btnCancel);
    setTabOrder(btnCancel, edAdminEmail);
    setTabOrder(edAdminEmail, edPort);
    setTabOrder(edPort, cbSecurity);
    setTabOrder(cbSecurity, edConnectTimeout);
    setTabOrder(edConnectTimeout, edTimeout);
    setTabOrder(edTimeout, btnTest);
}

void TFrmMailServer::FormCreate()
{
    Dir = ConfigFilePath(m_configDir);
}

void TFrmMailServer::showEvent(QShowEvent *event)
{
    // Only shows the program asks for reload, so restoring from minimised keeps unsaved edits.
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmMailServer::FormShow()
{
    QString port, security, connectTimeout, timeout;
    try {
        // Every value is read before any control changes, so any error returns with the controls
        // as they were.
        const Settings settings(m_configDir);
        const IniFile &ini = settings.ini();
        EncHost = ini.readString(Section, QStringLiteral("Host"), {});
        EncSenderMail = ini.readString(Section, QStringLiteral("SenderMail"), {});
        EncUsername = ini.readString(Section, QStringLiteral("Username"), {});
        EncPassword = ini.readString(Section, QStringLiteral("Password"), {});
        EncAuthType = ini.readString(Section, QStringLiteral("AuthType"), {});
        EncAdminEmail = ini.readString(Section, QStringLiteral("AdminEmail"), {});
        // The transport keys are stored in plain text and read as they are, without the key.
        port = ini.readString(Section, QStringLiteral("Port"), {});
        security = ini.readString(Section, QStringLiteral("Security"), {});
        connectTimeout = ini.readString(Section, QStringLiteral("ConnectTimeout"), {});
        timeout = ini.readString(Section, QStringLiteral("Timeout"), {});

        // Each error names the file, the section and the key.
        const QByteArray &key = settings.scrambleKey();
        // Decodes each scrambled value with the key.
        DecHost = ReadScrambledString(ini, Section, QStringLiteral("Host"), key);
        DecSenderMail = ReadScrambledString(ini, Section, QStringLiteral("SenderMail"), key);
        DecUsername = ReadScrambledString(ini, Section, QStringLiteral("Username"), key);
        DecPassword = ReadScrambledString(ini, Section, QStringLiteral("Password"), key);
        DecAuthType = ReadScrambledString(ini, Section, QStringLiteral("AuthType"), key);
        DecAdminEmail = ReadScrambledString(ini, Section, QStringLiteral("AdminEmail"), key);
    } catch (const DuelarkError &e) {
        MessageBox::showError(this, e.text());
        return;
    }
    ShowFromStart(edHost, DecHost);
    ShowFromStart(edSenderMail, DecSenderMail);
    ShowFromStart(edUsername, DecUsername);
    ShowFromStart(edPassword, DecPassword);
    ShowFromStart(edAdminEmail, DecAdminEmail);
    // Only the exact word "satDefault" checks the box; "satNone", an empty value or any other text
    // unchecks it.
    cbAuthType->setChecked(DecAuthType == QLatin1String("satDefault"));
    // An empty stored value shows the default, so the field never appears blank after a load.
    edPort->setText(OrDefault(port, QStringLiteral("Port")));
    setSecurity(cbSecurity, security);
    edConnectTimeout->setText(OrDefault(connectTimeout, QStringLiteral("ConnectTimeout")));
    edTimeout->setText(OrDefault(timeout, QStringLiteral("Timeout")));
}

void TFrmMailServer::btnSaveClick()
{
    // When RefuseUnscramblable returns true, nothing is scrambled, stored or written, and the
    // window stays open.
    if (RefuseUnscramblable(this, {{QStringLiteral("服务器(SMTP)"), edHost},
                                   {QStringLiteral("发送者邮箱"), edSenderMail},
                                   {QStringLiteral("帐户名"), edUsername},
                                   {QStringLiteral("密码"), edPassword},
                                   {QStringLiteral("管理员邮箱"), edAdminEmail}}))
        return;

    DecHost = edHost->text();
    DecSenderMail = edSenderMail->text();
    DecUsername = edUsername->text();
    DecPassword = edPassword->text();
    DecAdminEmail = edAdminEmail->text();
    // The same two words that FormShow compares against.
    DecAuthType = cbAuthType->isChecked() ? QStringLiteral("satDefault") : QStringLiteral("satNone");

    Settings settings(m_configDir);
    EncHost = settings.scramble(DecHost);
    EncSenderMail = settings.scramble(DecSenderMail);
    EncUsername = settings.scramble(DecUsername);
    EncPassword = settings.scramble(DecPassword);
    EncAuthType = settings.scramble(DecAuthType);
    EncAdminEmail = settings.scramble(DecAdminEmail);

    try {
        // One write: a run starting meanwhile reads the old section or the new one, never half of each.
        const IniFile &ini = settings.ini();
        // The six scrambled entries are always written, even when they are empty.
        QList<IniFile::Entry> entries = {
            {Section, QStringLiteral("Host"), EncHost},         {Section, QStringLiteral("SenderMail"), EncSenderMail},
            {Section, QStringLiteral("Username"), EncUsername}, {Section, QStringLiteral("Password"), EncPassword},
            {Section, QStringLiteral("AuthType"), EncAuthType}, {Section, QStringLiteral("AdminEmail"), EncAdminEmail}};
        // Security is the item data, so "自动" gives an empty value.
        const std::pair<QString, QString> plain[] = {
            {QStringLiteral("Port"), edPort->text().trimmed()},
            {QStringLiteral("Security"), cbSecurity->currentData().toString()},
            {QStringLiteral("ConnectTimeout"), edConnectTimeout->text().trimmed()},
            {QStringLiteral("Timeout"), edTimeout->text().trimmed()},
        };
        // Written only when changed from the default shown or already present: a window whose additions are
        // left alone writes what it did.
        for (const auto &[key, value] : plain) {
            // With no Port key in the file, "25" is skipped and "587" is written. A key already
            // present is always written, even when empty, so clearing a field stores "" and the
            // run then takes its default.
            if (ini.hasKey(Section, key) || (!value.isEmpty() && value != PlainDefault(key)))
                entries.append({Section, key, value});
        }
        settings.write(entries);
    } catch (const DuelarkError &e) {
        MessageBox::showError(this, e.text());
        return;
    }
    MessageBox::showNotice(this, QStringLiteral("保存成功！"));
    // Reached only once the write has succeeded.
    accept();
}

void TFrmMailServer::btnCancelClick()
{
    reject();
}

void TFrmMailServer::btnTestClick()
{
    // The values as typed, unsaved; a check carries no message, so the connect limit bounds all of it.
    MailAccount account;
    account.authType = cbAuthType->isChecked() ? QStringLiteral("satDefault") : QStringLiteral("satNone");
    account.host = edHost->text();
    account.sender = edSenderMail->text();
    account.userName = edUsername->text();
    account.password = edPassword->text();
    // An empty field tests port 25, the same default the run takes.
    account.transport.port = edPort->text().trimmed().isEmpty() ? 25 : edPort->text().toInt();
    const QString security = cbSecurity->currentData().toString();
    // Empty means automatic and needs no parsing. A kept unknown value such as "tls" fails here,
    // and the test then reports it without connecting.
    const bool securityKnown = security.trimmed().isEmpty() || ParseMailSecurity(security, &account.transport.security);
    // A single limit covers both connecting and each reply: a connect field of 10 gives 10 for
    // both.
    const int limit = edConnectTimeout->text().trimmed().isEmpty() ? DefaultMailConnectTimeoutSeconds
                                                                   : edConnectTimeout->text().toInt();
    account.transport.connectTimeout = limit;
    account.transport.timeout = limit;
    // The saved settings this window does not edit: the certificate authorities and the EHLO name.
    try {
        const Settings settings(m_configDir);
        const IniFile &ini = settings.ini();
        const QString caFile = ini.readString(Section, QStringLiteral("CAFile"), QString()).trimmed();
        if (!caFile.isEmpty())
            account.transport.caFile = QDir(m_configDir).absoluteFilePath(caFile);
        account.transport.heloName = ini.readString(Section, QStringLiteral("HeloName"), QString()).trimmed();
    } catch (const DuelarkError &) {
        // No readable config.ini: the defaults.
    }
    const QString admin = edAdminEmail->text();
    const QString host = account.host.trimmed();
    // An IPv6 host such as "::1" is shown as "[::1]" so that the port stays distinct from the
    // address; a host already in brackets is left as it is.
    const QString tried = QStringLiteral("邮件服务器 %1 的 %2 端口")
                              .arg(host.contains(u':') && !host.startsWith(u'[') ? u'[' + host + u']' : host)
                              .arg(account.transport.port);
    connectionTest->start(
        [account, admin, securityKnown, security, tried](int) -> ConnectionTestResult {
            if (!securityKnown)
                return {false, {}, QStringLiteral("加密方式“%1”无效，只能为 none、starttls 或 ssl。").arg(security)};
            QString error;
            if (!CheckMailServer(account, admin, &error))
                return {false, error, QStringLiteral("测试%1未通过。").arg(tried)};
            return {true, {}, QStringLiteral("已连上%1，连接方式、登录和收发件地址均可用。").arg(tried)};
        },
        2 * limit + 1, {account.password}, tried);
}
