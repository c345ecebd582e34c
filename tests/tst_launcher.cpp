#include "testsupport.h"
class T : public QObject { Q_OBJECT };
EZX_TEST_MAIN(T)
#include "tst_launcher.moc"
