#pragma once

#include "app/look/quality_lamp.h"

#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace nivo {

class FailureLine;

// The page shown while a call is being placed or is up. Every button only emits; everything on
// show is pushed in by the call flow controller through the setters. Its only own state is the
// pressed state of "Mudo" and "Espera".
class CallScreen : public QWidget {
    Q_OBJECT

public:
    // A call waiting on hold: its call id and the text shown for it.
    using HeldCall = QPair<int, QString>;

    explicit CallScreen(QWidget* parent = nullptr);

    // An empty number shows as "—"; the name is shown as given.
    void set_call_info(const QString& number, const QString& name = QString());
    void set_timer_text(const QString& text);
    // These two never emit mute_toggled / hold_toggled.
    void set_mute_checked(bool checked);
    void set_hold_checked(bool checked);
    // Replaces every held-call button by one per entry, in the given order.
    void set_other_calls(const QList<HeldCall>& calls);
    // Microphone and speaker levels in percent; values outside 0..100 are clamped.
    void set_audio_levels(int tx, int rx);
    void set_encrypted(bool encrypted);
    // The call-quality lamp beside the timer, and the figures behind it (its tool tip and what
    // a screen reader says of it).
    using Quality = QualityLamp;
    void set_quality(Quality quality, const QString& figures);
    Quality quality() const { return _quality; }
    // "Você está mudo", for a few seconds: the user is talking with the microphone muted.
    void show_muted_notice();
    // Offers "Usar <name>": the device the user chose is back during the call. Empty: no offer.
    void offer_device(const QString& name);
    // Back to the look of a fresh screen, without emitting anything.
    void reset();

signals:
    void hangup_requested();
    void mute_toggled(bool muted);
    void hold_toggled(bool held);
    void dtmf_requested();
    void transfer_requested();
    void swap_requested(int call_id);
    // "Usar <name>" clicked.
    void use_device_requested();

private:
    class VerticalMeter;

    QPushButton* _make_ctrl_btn(const QString& icon, const QString& text, bool checkable = false);

    QVBoxLayout* _other_calls_layout;
    QLabel* _number_label;
    QLabel* _name_label;
    QLabel* _srtp_label;
    QLabel* _timer_label;
    QLabel* _quality_lamp;
    Quality _quality = Quality::UNKNOWN;
    FailureLine* _muted_notice;
    QPushButton* _use_device_btn;
    VerticalMeter* _tx_meter;
    VerticalMeter* _rx_meter;
    QPushButton* _mute_btn;
    QPushButton* _hold_btn;
    QPushButton* _dtmf_btn;
    QPushButton* _transfer_btn;
};

} // namespace nivo
