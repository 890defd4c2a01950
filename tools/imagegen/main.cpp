/*
 * Draws every picture into the resources directory given as the only argument; returns 2 on wrong
 * usage, 1 when writing fails, and 0 otherwise.
 */
#include "ImageSet.h"

#include <QGuiApplication>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s RESOURCES_DIR\n", argv[0]);
    return 2;
  }
  return ImageSet().write(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
