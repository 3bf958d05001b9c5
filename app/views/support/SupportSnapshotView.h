#pragma once

#include "app/views/support/SupportCenterBackend.h"
#include "shared/models/CustomerExperience.h"

#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace korvel {

class CompactDataUseNoticeView;
class PremiumButton;

// The connection-details page: what a report contains, the data-use notice with its accept button while the
// disclosure is not accepted, and the button that sends the report through the store. Shows no account, device
// or session identifier. Updated in place at every change the backend tells of.
class SupportSnapshotView : public QWidget {
    Q_OBJECT
public:
    explicit SupportSnapshotView(std::shared_ptr<SupportCenterBackend> backend, QWidget* parent = nullptr);

    // Disclosure accepted, a device ID and a session token (empty texts count), and a service status that is
    // absent or allows diagnostics.
    static bool isSendDiagnosticsAvailable(const SupportCenterInputs& inputs);
    // The header's status line: this screen's message, else the store's latest upload outcome, else the hint.
    static std::string diagnosticsStatusText(const std::optional<std::string>& localMessage,
                                             const SupportCenterInputs& inputs);

    void acceptDataUse();
    // Asks the disclosure gate again, then refreshes the runtime snapshot and hands the connection state and
    // that snapshot to the store's upload. Returns once the send has started; nothing waits for or cancels it.
    void sendDiagnostics();

    const std::optional<std::string>& localMessage() const { return localMessage_; }
    QLabel* statusLine() const { return statusLine_; }
    PremiumButton* sendButton() const { return sendButton_; }
    // The notice while the disclosure is not accepted, else null.
    CompactDataUseNoticeView* dataUseNotice() const;
    QWidget* privacyEvidenceRow() const { return privacyRow_; }

private:
    void refresh();

    std::shared_ptr<SupportCenterBackend> backend_;
    std::optional<std::string> localMessage_;
    QVBoxLayout* column_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* statusLine_ = nullptr;
    PremiumButton* sendButton_ = nullptr;
    CompactDataUseNoticeView* notice_ = nullptr;
    QWidget* privacyRow_ = nullptr;
    std::optional<CustomerClaimEvidenceItem> shownEvidence_;
    std::string shownLanguage_;
};

} // namespace korvel
