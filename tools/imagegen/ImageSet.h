#pragma once
#include <QImage>
#include <QString>
#include <QVector>

// Every picture of the programs, drawn in one look, with where it goes.
class ImageSet {
public:
  ImageSet();
  // Writes the pictures under dir and the two resource lists beside them.
  bool write(const QString& dir) const;

private:
  struct Entry {
    QString path;  // relative to resources/
    QImage image;
    bool updater;  // also in the updater's resource file
  };
  void add(const QString& name, const QImage& image, bool updater = false);
  void addFile(const QString& path, const QImage& image);
  void trayIcons();
  void windowIcons();
  void buttons();
  void frameButtons();
  void frames();
  void smallPictures();
  void titles();
  void shellPictures();

  QVector<Entry> m_entries;
};
