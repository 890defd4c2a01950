#pragma once
// The login cookies the hand-off probe signs its pages with: values that
// must never reach the command line of the browser's opener.
#include <QByteArray>
#include <QList>
#include <QPair>

inline QList<QPair<QByteArray, QByteArray>> handOffSecrets()
{
  return {{"TS", "ts-Secret/1"}, {"HTS", "hts-Secret2"}, {"RZ_CU", "rz+Secret3"}, {"PROF", "prof-Secret4"},
          {"ALID", "alid-Secret5"}};
}
