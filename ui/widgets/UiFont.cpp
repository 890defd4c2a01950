/*
 * Registers installed Korean families as substitutes for the requested face name, tried in the
 * listed order.
 */
#include "ui/widgets/UiFont.h"

#include <QFont>
#include <QStringList>

void UiFont::install() {
  QFont::insertSubstitutions(QStringLiteral("돋움"), {QStringLiteral("NanumGothic"), QStringLiteral("UnDotum"),
                                                   QStringLiteral("Noto Sans CJK KR")});
}
