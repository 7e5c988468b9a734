/*
 * Finds the directory that holds config.ini and MailContent.xml, and parses the option that names
 * one. DefaultConfigLocationInputs gathers the candidate paths for this process, and
 * ResolveConfigDir picks one of them in a fixed order: the given directory, then the executable's,
 * then the user's. With ConfigDirUse::Read it checks and never creates anything; with Write or
 * Create it makes directories with mode 0750 and copies the installed MailContent.xml into the
 * user's directory. Errors come back as an empty result plus a message in *error.
 */
#include "app/ConfigLocation.h"

#include "app/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace
{

bool writableDir(const QString &path)
{
    const QFileInfo info(path);
    return info.isDir() && info.isWritable();
}

// The settings hold the secrets, and a run locks their directory: whoever may open it may hold that lock. New
// directories are for the owner and the group (0750, less what the umask takes).
bool makeSettingsDir(const QString &path)
{
    // The path is made absolute and cleaned so that the climb through path() ends at the root,
    // where the parent equals the path itself.
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir())
        return true;
    if (QFileInfo::exists(absolute)) {
        errno = ENOTDIR; // a file where a directory should be
        return false;
    }
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !makeSettingsDir(parent))
        return false;
    // EEXIST with a directory in place counts as success, since another process may have created
    // it between the check and mkdir.
    return ::mkdir(QFile::encodeName(absolute).constData(), 0750) == 0 ||
           (errno == EEXIST && QFileInfo(absolute).isDir());
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

QString ResolveConfigDir(const ConfigLocationInputs &inputs, QString *error, ConfigDirUse use)
{
    if (!inputs.explicitDir.isEmpty()) {
        QFileInfo info(inputs.explicitDir);
        if (use == ConfigDirUse::Create && !info.exists() && !makeSettingsDir(inputs.explicitDir)) {
            *error = QStringLiteral("无法创建配置目录 %1: %2").arg(inputs.explicitDir, systemError(errno));
            return {};
        }
        // QFileInfo caches what it has read, so without refresh the directory just created would
        // still be reported as missing.
        info.refresh();
        if (!info.exists()) {
            *error = QStringLiteral("配置目录 %1 不存在").arg(inputs.explicitDir);
            return {};
        }
        if (!info.isDir()) {
            *error = QStringLiteral("配置目录 %1 不是目录").arg(inputs.explicitDir);
            return {};
        }
        if (!info.isReadable()) {
            *error = QStringLiteral("无法读取配置目录 %1: 运行本程序的用户没有读取权限").arg(inputs.explicitDir);
            return {};
        }
        return info.absoluteFilePath();
    }

    const QString exeDir = inputs.executableDir;
    // A config.ini beside the executable wins even when that directory cannot be written.
    const bool hasConfig = QFileInfo::exists(ConfigFilePath(exeDir));
    // An installed copy ships MailContent.xml elsewhere (share/duelark); a portable one keeps it beside itself.
    const bool portable = QFileInfo::exists(MailContentFilePath(exeDir));
    if (hasConfig || (portable && writableDir(exeDir)))
        return exeDir;

    const QString userDir = inputs.userConfigDir;
    if (use == ConfigDirUse::Read) {
        if (!QFileInfo(userDir).isDir()) {
            *error = QStringLiteral("配置目录 %1 不存在: 先用 duelark init 创建配置").arg(userDir);
            return {};
        }
        return userDir;
    }
    // Write and Create both reach here, so the user's directory is created even when no explicit
    // directory was given.
    if (!makeSettingsDir(userDir)) {
        *error = QStringLiteral("无法创建配置目录 %1: %2").arg(userDir, systemError(errno));
        return {};
    }
    const QString mailContent = MailContentFilePath(userDir);
    // An existing MailContent.xml is never overwritten, so the user's edits survive later runs.
    if (!QFileInfo::exists(mailContent) && !inputs.installedMailContent.isEmpty() &&
        QFileInfo::exists(inputs.installedMailContent)) {
        QFile shipped(inputs.installedMailContent);
        if (!shipped.copy(mailContent)) {
            *error = QStringLiteral("无法复制邮件内容文件到 %1: %2").arg(mailContent, shipped.errorString());
            return {};
        }
        // The copied file is left readable and writable by its owner alone.
        QFile::setPermissions(mailContent, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
    return userDir;
}

ConfigLocationInputs DefaultConfigLocationInputs(const QString &explicitDir, const QString &programDir)
{
    ConfigLocationInputs inputs;
    inputs.explicitDir = explicitDir;
    inputs.executableDir = programDir.isEmpty() ? QCoreApplication::applicationDirPath() : programDir;
    inputs.userConfigDir = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation))
                               .filePath(QStringLiteral("duelark"));
    // An installed layout keeps the executable in a bin directory and the shipped file in a
    // sibling share directory, which is why the path is relative to the executable.
    const QString shared = QDir(inputs.executableDir).filePath(QStringLiteral("../share/duelark/MailContent.xml"));
    if (QFileInfo::exists(shared))
        inputs.installedMailContent = QFileInfo(shared).canonicalFilePath();
    return inputs;
}

QString ShippedMailContent(const ConfigLocationInputs &inputs)
{
    if (!inputs.installedMailContent.isEmpty() && QFileInfo::exists(inputs.installedMailContent))
        return inputs.installedMailContent;
    const QString beside = MailContentFilePath(inputs.executableDir);
    return QFileInfo::exists(beside) ? QFileInfo(beside).absoluteFilePath() : QString();
}

qsizetype ConfigDirOption(const QStringList &args, qsizetype i, QString *dir)
{
    const QString &arg = args.at(i);
    static const QLatin1String joined("--config-dir=");
    if (arg.startsWith(joined)) {
        *dir = arg.mid(joined.size());
        return 1;
    }
    if (arg != QLatin1String("--config-dir"))
        return 0;
    *dir = args.value(i + 1);
    // For {"--config-dir"} at i = 0, value() gives an empty text and the result is 1, so the
    // caller sees one word used and an empty directory.
    return i + 1 < args.size() ? 2 : 1;
}
