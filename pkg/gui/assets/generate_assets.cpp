// Draws the application icon (an orange disc mark) and the header logo (the
// mark beside the word "orvane") into this folder. Run it by hand after a
// change of the drawing; the program compiles icon.png in.
//   cmake --build build/default --target orvane_gui_generate_assets &&
//   build/default/pkg/gui/orvane_gui_generate_assets pkg/gui/assets
#include <cstdio>

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

namespace {

const QColor kOrange(255, 120, 50);
const QColor kBackground(25, 25, 28);
const QColor kForeground(235, 235, 235);

// The mark: a disc with a ring cut out of it, so it reads at 16 pixels too.
void DrawMark(QPainter& p, QRectF box) {
  p.setPen(Qt::NoPen);
  p.setBrush(kOrange);
  p.drawEllipse(box);
  const double w = box.width();
  QRectF ring = box.adjusted(w * 0.22, w * 0.22, -w * 0.22, -w * 0.22);
  QPen pen(kBackground.darker(105), w * 0.07);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(ring);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");

  QImage icon(512, 512, QImage::Format_ARGB32);
  icon.fill(Qt::transparent);
  {
    QPainter p(&icon);
    p.setRenderHint(QPainter::Antialiasing);
    DrawMark(p, QRectF(16, 16, 480, 480));
  }
  if (!icon.save(dir + "/icon.png", "PNG")) {
    std::fprintf(stderr, "cannot write icon.png\n");
    return 1;
  }

  QImage logo(720, 200, QImage::Format_RGB32);
  logo.fill(kBackground);
  {
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    DrawMark(p, QRectF(30, 30, 140, 140));
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setPixelSize(120);
    p.setFont(f);
    p.setPen(kForeground);
    p.drawText(QRectF(200, 0, 500, 200), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("orvane"));
  }
  if (!logo.save(dir + "/logo.jpg", "JPG", 92)) {
    std::fprintf(stderr, "cannot write logo.jpg\n");
    return 1;
  }
  return 0;
}
