#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace nivo {

// Keeps one running program per user and configuration: a later start hands the running one
// the link it was started with (if any) over a local socket and leaves. What arrives on the
// socket comes from any program of the same user, so it is taken as one short line of text and
// nothing more; the receiver still validates it as a link.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Outcome {
        FIRST,       // this process is the instance now and listens for later starts
        HANDED_OVER, // a running instance took the request; this process has nothing to do
        FAILED,      // neither: an instance answers nothing, or the socket could not be made
    };

    // `server_name` is where the instance listens; by default one per user and configuration.
    explicit SingleInstance(QString server_name = default_server_name(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Hands `link` (possibly empty: just come forward) to a running instance or becomes the
    // instance itself. A socket left behind by a crashed instance is taken over. FAILED when the
    // socket's folder is not the user's alone, or another user's program listens on the name.
    Outcome claim(const QString& link);

    QString server_name() const { return _server_name; }

    // The socket of this user's program on this configuration: under XDG_RUNTIME_DIR when the
    // session has one (private to the user), otherwise in a folder of the user's own in the
    // temporary folder, "nivo-zarav-<uid>", which claim() makes 0700 and refuses when it is
    // anything else. Either way the socket and its start lock share the folder, and only the
    // user's own programs are heard on it, or handed a link (their credentials, SO_PEERCRED).
    static QString default_server_name();

    // Longest line accepted on the socket, newline included.
    static constexpr int MAX_LINE_BYTES = 4096;

signals:
    // A later start asked this instance to come forward and open `link`, which may be empty
    // and is not validated yet.
    void activation_requested(const QString& link);

private:
    enum class Reply { TAKEN, NOBODY, NO_ANSWER, FOREIGN };
    Reply _hand_over(const QString& link);
    static Outcome _outcome_of(Reply reply);
    bool _listen();
    void _on_new_connection();

    // One later start's connection, until it has sent its line or run out of time.
    class Request;

    QString _server_name;
    int _listen_fd = -1;
    QSocketNotifier* _accepting = nullptr;
};

} // namespace nivo
