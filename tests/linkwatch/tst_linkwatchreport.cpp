#include <linkwatchreport.h>

#include <QtTest>

using Times = QVector<int>;

class TestLinkwatchReport : public QObject
{
    Q_OBJECT

private slots:
    void times_data();
    void times();
    void buildListsEveryInterface();
    void buildWithoutCalls();
};

void TestLinkwatchReport::times_data()
{
    QTest::addColumn<Times>("elapsed");
    QTest::addColumn<Times>("expected"); // min, median, p95, max

    QTest::newRow("none") << Times{} << Times{0, 0, 0, 0};
    QTest::newRow("one") << Times{7} << Times{7, 7, 7, 7};
    QTest::newRow("two-lower-median") << Times{9, 3} << Times{3, 3, 9, 9};
    QTest::newRow("unsorted-odd") << Times{50, 10, 30, 20, 40} << Times{10, 30, 50, 50};
    Times hundred;
    for (int i = 100; i >= 1; --i)
        hundred << i;
    // Above 31 ms the middle of a 1/16-octave bucket: 95 lies in [92, 95].
    QTest::newRow("one-to-hundred") << hundred << Times{1, 50, 93, 100};
    Times twenty;
    for (int i = 1; i <= 20; ++i)
        twenty << i * 10;
    // Rank ceil(0.95 * 20) = 19.
    QTest::newRow("twenty") << twenty << Times{10, 101, 187, 200};
    QTest::newRow("ties") << Times{5, 5, 5, 1000} << Times{5, 5, 1000, 1000};
    // 3000 lies in [2944, 3071]; a percentile never leaves [min, max].
    QTest::newRow("bucketed") << Times{100000, 1500, 3000, 4000}
                              << Times{1500, 3007, 100000, 100000};
    QTest::newRow("one-large-exact") << Times{5000} << Times{5000, 5000, 5000, 5000};
    QTest::newRow("negative-as-zero") << Times{-3} << Times{0, 0, 0, 0};
}

void TestLinkwatchReport::times()
{
    QFETCH(Times, elapsed);
    QFETCH(Times, expected);
    CallStatistics statistics;
    for (int ms : elapsed)
        statistics.Add(ms, true);
    QCOMPARE((Times{statistics.MinMs(), statistics.PercentileMs(50), statistics.PercentileMs(95),
                    statistics.MaxMs()}),
             expected);
    QCOMPARE(statistics.Calls(), elapsed.size());
}

void TestLinkwatchReport::buildListsEveryInterface()
{
    QMap<QString, CallStatistics> records;
    records["GetShopInfo"].Add(12, true);
    records["GetShopInfo"].Add(30, false);
    records["GetShopInfo"].Add(18, true);
    records["Get%2Odd"].Add(4, false);
    const QDateTime at(QDate(2024, 5, 1), QTime(8, 9, 10));
    const QString report = LinkwatchReport::Build(at, "summary line", 3, -1, records);
    QCOMPARE(report, QStringLiteral("Linkwatch 网络监控报告\n"
                                    "生成时间：2024-05-01 08:09:10\n"
                                    "summary line\n"
                                    "网络断开次数：3\n"
                                    "网络连接次数：-1\n"
                                    "\n"
                                    "接口名称\t调用次数\t成功\t失败\t最短(ms)\t中位数(ms)\t"
                                    "95%分位(ms)\t最长(ms)\n"
                                    "Get%2Odd\t1\t0\t1\t4\t4\t4\t4\n"
                                    "GetShopInfo\t3\t2\t1\t12\t18\t30\t30\n"));
}

void TestLinkwatchReport::buildWithoutCalls()
{
    const QString report = LinkwatchReport::Build(QDateTime::currentDateTime(), "s", 0, 0, {});
    QVERIFY(report.endsWith(QStringLiteral("网络连接次数：0\n\n没有接口调用记录\n")));
}

QTEST_GUILESS_MAIN(TestLinkwatchReport)
#include "tst_linkwatchreport.moc"
