#pragma once

#include "app/copy/AppCopy.h"
#include "shared/models/CustomerExperience.h"

#include <QWidget>

#include <optional>
#include <vector>

namespace korvel {

class SupportSnapshotFact;

// The two no-log facts, while the no-log evidence item is present and not release-blocked; otherwise none. The
// facts carry no layout of their own: the container decides whether they stand side by side or stacked.
struct SupportPrivacyEvidenceFactsView {
    std::optional<CustomerClaimEvidenceItem> evidence;
    AppCopy copy;

    bool showsFacts() const { return evidence && !evidence->releaseBlocked; }
    // The chips in order (no activity logs, no DNS query logs), or none.
    std::vector<SupportSnapshotFact*> makeFacts(QWidget* parent) const;
};

// The snapshot's privacy row: the facts side by side (10 apart, centred on each other) when both fit the width,
// else one under the other (8 apart, leading edges aligned). Empty without facts.
class SupportPrivacyEvidenceRow : public QWidget {
    Q_OBJECT
public:
    explicit SupportPrivacyEvidenceRow(const SupportPrivacyEvidenceFactsView& facts, QWidget* parent = nullptr);

    const std::vector<SupportSnapshotFact*>& facts() const { return facts_; }
    // Whether the facts stand side by side at this width.
    bool isHorizontal(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();

    std::vector<SupportSnapshotFact*> facts_;
};

} // namespace korvel
