#pragma once

#include <QObject>

class QTimer;

namespace korvel::platform {

// The clock of a continuous animation: ticks at most once per minimum interval while running, and not at all
// otherwise. An animated view runs its ticker only while something it shows moves, so a still or hidden screen
// never wakes the process.
class FrameTicker : public QObject {
    Q_OBJECT
public:
    // The minimum interval in seconds (1/60, 1/30, 1/15 ...).
    explicit FrameTicker(double minimumInterval, QObject* parent = nullptr);
    ~FrameTicker() override;

    void setRunning(bool running);
    bool isRunning() const;
    void setMinimumInterval(double seconds);
    double minimumInterval() const { return interval_; }

    // How many tickers of the process are running now.
    static int runningCount();

signals:
    void tick();

private:
    QTimer* timer_;
    double interval_;
};

} // namespace korvel::platform
