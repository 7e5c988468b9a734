#pragma once

#include <QString>

#include <memory>

class QLockFile;

// The application title: the program file's name without its directory and without everything from the first
// "." on, every character after the first in lower case (REMINDER.EXE gives "Reminder").
QString ApplicationTitleFromPath(const QString &programPath);

// Refuses a second copy under the same title, whatever directory it was started from: a lock file named after
// the title in the user's runtime directory (the temporary directory when there is none). Held until the
// process ends; a lock left by a killed process is taken over.
class SingleInstance
{
public:
    explicit SingleInstance(const QString &title);
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    bool isFirst() const { return m_first; }
    static QString lockPath(const QString &title);

private:
    std::unique_ptr<QLockFile> m_lock;
    bool m_first = false;
};
