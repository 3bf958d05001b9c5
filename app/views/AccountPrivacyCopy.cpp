/*
 * Holds the account privacy texts as one constant table per language and hands out references to
 * them. forLanguage picks the table, current does so for the interface language in force, and
 * fields lists the members by name so that code can walk through a table without naming each one.
 * The tables and the literals behind their views last as long as the program, so callers may keep
 * the references and never free them.
 */
#include "app/views/AccountPrivacyCopy.h"

namespace korvel {

namespace {

// The initialisers have to follow the declaration order in the struct. A field left out would
// still compile and give an empty text, so a new field needs an entry in all three tables.
constexpr AccountPrivacyCopy simplifiedChineseCopy{
    .privacyPolicy = "查看隐私政策",
    .manageAppleSubscription = "管理 Apple 订阅",
    .subscriptionWarning = "删除科维VPN账号不会取消 Apple 订阅。请先在 Apple 订阅管理中确认是否需要取消。",
    .deleteAccount = "删除账号",
    .deleteAccountBody =
        "永久删除账号访问权限、关联个人数据与设备会话，并从此设备移除 VPN 配置、凭证和偏好。依法必须保留的交"
        "易记录按隐私政策处理。之后仍可通过 Apple 恢复购买。",
    .deleteConfirmation = "永久删除账号与此设备上的科维VPN数据",
    .cancel = "取消",
    .deleting = "正在删除账号并清理此设备…",
    .cleaning = "正在重试本机清理与匿名身份设置…",
    .retryCleanup = "重试本机清理",
    .deletionSucceeded = "账号和本机数据已删除。你仍可通过 Apple 恢复购买。",
    .deletionFailed = "账号未能删除。你的本机凭证没有被清除，请稍后重试。",
    .deletionNeedsAttention = "账号已删除，但本机清理或匿名身份重建未完全完成。请重新打开科维VPN后再检查。",
    .requestAppleRefund = "前往 Apple 申请退款",
    .refundReference = "退款参考编号",
    .refundCompleted = "我已在 Apple 完成处理",
};

// The result messages promise different things: deletionFailed says that local credentials were
// kept, deletionNeedsAttention that the account is gone but local work is unfinished. A change of
// meaning here belongs in the other tables too. Adjacent literals are joined without a separator,
// so each piece that ends between words carries its own trailing space.
constexpr AccountPrivacyCopy englishCopy{
    .privacyPolicy = "View privacy policy",
    .manageAppleSubscription = "Manage Apple subscription",
    .subscriptionWarning = "Deleting your korvelVPN account does not cancel an Apple subscription. Cancel it "
                           "in Apple's subscription management first if needed.",
    .deleteAccount = "Delete account",
    .deleteAccountBody = "Permanently delete account access, associated personal data, and device sessions, "
                         "then remove VPN configuration, credentials, and preferences from this device. Transaction "
                         "records required by law are handled under the privacy policy. Purchases can still "
                         "be restored through Apple.",
    .deleteConfirmation = "Permanently delete the account and korvelVPN data on this device",
    .cancel = "Cancel",
    .deleting = "Deleting the account and cleaning this device…",
    .cleaning = "Retrying local cleanup and anonymous identity setup…",
    .retryCleanup = "Retry local cleanup",
    .deletionSucceeded = "The account and local data were deleted. Purchases can still be restored through Apple.",
    .deletionFailed = "The account could not be deleted. Local credentials were not cleared. Please try "
                      "again later.",
    .deletionNeedsAttention = "The account was deleted, but local cleanup or anonymous identity setup did not fully "
                              "finish. Reopen korvelVPN and check again.",
    .requestAppleRefund = "Request a refund from Apple",
    .refundReference = "Refund reference",
    .refundCompleted = "I've finished in Apple",
};

// Also the fallback table of forLanguage. The pieces are split in the middle of words and join
// without spaces, as the script needs none.
constexpr AccountPrivacyCopy japaneseCopy{
    .privacyPolicy = "プライバシーポリシーを表示",
    .manageAppleSubscription = "Appleサブスクリプションを管理",
    .subscriptionWarning =
        "korvelVPNアカウントを削除してもAppleサブスクリプションは解約されません。必要な場合は先にAppleの管理"
        "画面で解約してください。",
    .deleteAccount = "アカウントを削除",
    .deleteAccountBody =
        "アカウントへのアクセス、関連する個人データ、端末セッションを完全に削除し、この端末のVPN構成、認証情"
        "報、設定も消去します。法令上必要な取引記録はプライバシーポリシーに従って保持されます。その後もApple"
        "から購入を復元できます。",
    .deleteConfirmation = "アカウントとこの端末のkorvelVPNデータを完全に削除",
    .cancel = "キャンセル",
    .deleting = "アカウントを削除し、この端末を消去しています…",
    .cleaning = "端末の消去と匿名IDの設定を再試行しています…",
    .retryCleanup = "端末の消去を再試行",
    .deletionSucceeded = "アカウントと端末データを削除しました。Appleから購入を復元できます。",
    .deletionFailed =
        "アカウントを削除できませんでした。端末の認証情報は消去されていません。後でもう一度お試しください。",
    .deletionNeedsAttention =
        "アカウントは削除されましたが、端末の消去または匿名IDの再作成が完了していません。korvelVPNを再度開い"
        "て確認してください。",
    .requestAppleRefund = "Appleで返金を申請",
    .refundReference = "返金参照番号",
    .refundCompleted = "Appleでの手続きが完了しました",
};

} // namespace

const AccountPrivacyCopy& AccountPrivacyCopy::forLanguage(AppLanguage language)
{
    switch (language) {
    case AppLanguage::simplifiedChinese:
        return simplifiedChineseCopy;
    case AppLanguage::english:
        return englishCopy;
    // Any value not listed above gets Japanese. Because of the default, a language added to the
    // enum compiles without a warning here and shows Japanese until it has its own case.
    default:
        return japaneseCopy;
    }
}

// The language is read at the time of the call. A reference kept across a language change still
// points to the earlier table, so call this again when texts are refreshed.
const AccountPrivacyCopy& AccountPrivacyCopy::current()
{
    return forLanguage(appLanguage::current());
}

// Each entry pairs a name with a pointer to member, not with a text, so one list serves every
// language: copy.*entry.second reads that field from whichever table copy refers to. The list is
// built on the first call and shared afterwards.
const std::array<AccountPrivacyCopy::Field, AccountPrivacyCopy::fieldCount>& AccountPrivacyCopy::fields()
{
    // The size is fixed by fieldCount: a seventeenth row fails to compile, but a missing row
    // doesn't. Raising fieldCount to 17 without adding a row would leave a last entry with an
    // empty name and a null member pointer, which must not be dereferenced. The assertion in the
    // header compares fieldCount with the struct's size, not with these rows.
    static const std::array<Field, fieldCount> all{{
        {"privacyPolicy", &AccountPrivacyCopy::privacyPolicy},
        {"manageAppleSubscription", &AccountPrivacyCopy::manageAppleSubscription},
        {"subscriptionWarning", &AccountPrivacyCopy::subscriptionWarning},
        {"deleteAccount", &AccountPrivacyCopy::deleteAccount},
        {"deleteAccountBody", &AccountPrivacyCopy::deleteAccountBody},
        {"deleteConfirmation", &AccountPrivacyCopy::deleteConfirmation},
        {"cancel", &AccountPrivacyCopy::cancel},
        {"deleting", &AccountPrivacyCopy::deleting},
        {"cleaning", &AccountPrivacyCopy::cleaning},
        {"retryCleanup", &AccountPrivacyCopy::retryCleanup},
        {"deletionSucceeded", &AccountPrivacyCopy::deletionSucceeded},
        {"deletionFailed", &AccountPrivacyCopy::deletionFailed},
        {"deletionNeedsAttention", &AccountPrivacyCopy::deletionNeedsAttention},
        {"requestAppleRefund", &AccountPrivacyCopy::requestAppleRefund},
        {"refundReference", &AccountPrivacyCopy::refundReference},
        {"refundCompleted", &AccountPrivacyCopy::refundCompleted},
    }};
    return all;
}

} // namespace korvel
