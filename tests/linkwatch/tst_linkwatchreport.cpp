/*
 * Checks the text and HTML reports built from one hand-made Content, along with the call-time
 * figures behind them and the text width that columns line up by. Two tests are table-driven: a
 * _data slot fills rows and its partner runs once for each row. The report tests start from
 * sample(), render it with Text or Html, then take the output apart again, by line and display
 * column for text and with an XML reader for HTML. Expected strings are traced from the numbers in
 * sample(), so changing a value there means changing the assertions too.
 */
#include <interfacecolors.h>
#include <linkwatchreport.h>

#include <QImage>
#include <QXmlStreamReader>
#include <QtTest>

using Times = QVector<int>;

namespace {
// Gives each caller a fresh Content with the chart and colours left unset. Times are built and
// expected in local time, so the clock strings name no fixed zone.
LinkwatchReport::Content sample()
{
    LinkwatchReport::Content content;
    content.generatedAt = QDateTime(QDate(2024, 5, 1), QTime(8, 9, 10));
    content.backendUrl = "http://127.0.0.1:8080";
    content.rangeMs = 7LL * 24 * 60 * 60 * 1000;
    content.rangeEnd = content.generatedAt;
    content.rangeStart = content.generatedAt.addDays(-7);
    ChartData::Figures shop;
    shop.name = "GetShopInfo";
    shop.calls = 1200;
    shop.failures = 36;
    shop.timed = 1200;
    shop.minMs = 12;
    shop.medianMs = 95;
    shop.p95Ms = 240;
    shop.maxMs = 5000;
    ChartData::Figures odd = shop;
    odd.name = "<b>&\"登录\"";
    odd.calls = 7;
    odd.failures = 7;
    // With no timed calls the text report has to print "-" for the times, even though minMs and
    // the others still hold the values copied from shop.
    odd.timed = 0;
    content.figures = {shop, odd};
    const qint64 start = QDateTime(QDate(2024, 4, 30), QTime(23, 58, 0)).toMSecsSinceEpoch();
    // Listed newest first, while both reports are expected to show the oldest first. An end of -1
    // marks an outage that is still open. The first entry runs from 23:58:00 for 95000 ms to
    // 23:59:35; the second starts an hour earlier, at 22:58:00, and its 7000 ms show as 7.0 秒.
    content.outages = {{start, start + 95000, 95000, "后端关闭了连接", 4},
                       {start - 3600000, -1, 7000, "<script>alert(1)</script>", 2}};
    content.storeNotes = QStringList{"未能写入历史记录的行：12"};
    content.run.summary = "summary line";
    content.run.disconnects = 3;
    content.run.connects = 2;
    content.run.statistics["GetShopInfo"].Add(12, true);
    content.run.statistics["GetShopInfo"].Add(30, false);
    // 08:09:10 less 49 s gives the 08:08:21 expected in the text.
    content.run.start = content.generatedAt.addSecs(-49);
    content.run.running = true;
    return content;
}
} // namespace

class TestLinkwatchReport : public QObject
{
    Q_OBJECT

private slots:
    void times_data();
    void times();
    void textAlignsItsColumns();
    void htmlIsSelfContainedAndEscaped();
    void displayWidth_data();
    void displayWidth();
};

void TestLinkwatchReport::times_data()
{
    QTest::addColumn<Times>("elapsed");
    QTest::addColumn<Times>("expected"); // min, median, p95, max

    QTest::newRow("none") << Times{} << Times{0, 0, 0, 0};
    QTest::newRow("one") << Times{7} << Times{7, 7, 7, 7};
    // Nearest rank: ceil(0.5 * 2) = 1 takes the lower value, ceil(0.95 * 2) = 2 the upper.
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
    // The bucket [4864, 5119] has its middle at 4991, which the lower limit raises to the minimum,
    // 5000.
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
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    QCOMPARE((Times{statistics.MinMs(), statistics.PercentileMs(50), statistics.PercentileMs(95),
                    statistics.MaxMs()}),
             expected);
    QCOMPARE(statistics.Calls(), elapsed.size());
}

void TestLinkwatchReport::textAlignsItsColumns()
{
    const QStringList lines = LinkwatchReport::Text(sample()).split('\n');
    // The offset is matched by pattern because it follows the machine's time zone.
    QVERIFY(QRegularExpression("^生成时间：2024-05-01 08:09:10 [+-]\\d\\d:\\d\\d$")
                .match(lines.at(1))
                .hasMatch());
    QCOMPARE(lines.at(3), QStringLiteral("显示时段：最近 7 天（2024-04-24 08:09:10 至 "
                                         "2024-05-01 08:09:10，含历史记录）"));
    // Every column of a table starts at the same display column in each of its lines.
    const int header = lines.indexOf(QRegularExpression("^开始 +结束 +时长 +原因 +重连失败次数$"));
    QVERIFY(header > 0);
    const QStringList outages = lines.mid(header, 3);
    QCOMPARE(outages.at(1).left(19), QStringLiteral("2024-04-30 22:58:00"));
    QVERIFY(outages.at(1).contains("未恢复"));
    QVERIFY(outages.at(2).contains("2024-04-30 23:59:35"));
    // A cell that is not found gives left(-1), the whole line, so the result is then the line's
    // full width.
    auto columnOf = [](const QString &line, const QString &cell) {
        return LinkwatchReport::DisplayWidth(line.left(line.indexOf(cell)));
    };
    // Durations are right-aligned, so their ends are compared: 6 and 10 columns wide, they start 4
    // columns apart.
    QCOMPARE(columnOf(outages.at(1), "7.0 秒") + LinkwatchReport::DisplayWidth("7.0 秒"),
             columnOf(outages.at(2), "1 分 35 秒") + LinkwatchReport::DisplayWidth("1 分 35 秒"));
    QCOMPARE(columnOf(outages.at(1), "<script>"), columnOf(outages.at(2), "后端关闭了连接"));
    QCOMPARE(columnOf(outages.at(0), "原因"), columnOf(outages.at(2), "后端关闭了连接"));

    const int figures = lines.indexOf(QRegularExpression("^接口 +调用 +失败 +失败率 .*"));
    QCOMPARE(
        lines.at(figures + 1),
        QStringLiteral("GetShopInfo  1200    36    3.0%       12         95     240     5000"));
    // 登录 takes 4 columns for 2 characters, so this name is 10 columns wide against 11 and needs
    // one more column of padding.
    QCOMPARE(
        lines.at(figures + 2),
        QStringLiteral("<b>&\"登录\"      7     7  100.0%        -          -       -        -"));
    QVERIFY(lines.contains("未能写入历史记录的行：12"));
    const int run = lines.indexOf("== 本次测试 ==");
    QVERIFY(run > figures);
    QCOMPARE(lines.mid(run + 1, 5),
             (QStringList{"summary line", "网络断开次数：3", "网络连接次数：2",
                          "测试开始：2024-05-01 08:08:21", "测试结束：进行中"}));
}

// The HTML parses as XML where it says so, holds the chart as a data: image, the outage table
// with every outage, and no markup of its own from the texts.
void TestLinkwatchReport::htmlIsSelfContainedAndEscaped()
{
    LinkwatchReport::Content content = sample();
    ChartData data;
    InterfaceColors colors;
    colors.Assign("GetShopInfo");
    // Content stores the address, so colors must outlive the Html call.
    content.colors = &colors;
    content.chartPng = LinkwatchReport::ChartPng(data, colors);
    const QString html = LinkwatchReport::Html(content);
    QVERIFY(html.startsWith("<!DOCTYPE html>"));
    QVERIFY(html.contains("<meta charset=\"utf-8\">"));
    QVERIFY(!html.contains("<script>"));
    QVERIFY(html.contains("&lt;script&gt;alert(1)&lt;/script&gt;"));
    QVERIFY(html.contains("&lt;b&gt;&amp;&quot;登录&quot;"));
    QVERIFY(!html.contains("http://127.0.0.1:8080/")); // no link out: the back end is text
    QVERIFY(!html.contains(QRegularExpression("(src|href)=\"(?!data:)")));

    // Every element closes: the file reads as XML once the doctype and void tags are closed.
    QString xml = html.section('\n', 1);
    xml.replace(QRegularExpression("<(meta|img)([^>]*)>"), "<\\1\\2/>");
    QXmlStreamReader reader(xml);
    QStringList sources;
    QVector<QStringList> outageRows;
    bool inOutages = false;
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == QLatin1String("img"))
            sources << reader.attributes().value("src").toString();
        if (reader.isStartElement() && reader.name() == QLatin1String("table"))
            inOutages = reader.attributes().value("id") == QLatin1String("outages");
        // The flag changes at the start of a table, so it holds for the rows up to the next table.
        if (inOutages && reader.isStartElement() && reader.name() == QLatin1String("tr"))
            outageRows.append(QStringList());
        // Reads on to the closing td and decodes entities; a tag nested in the cell would set the
        // reader's error.
        if (inOutages && reader.isStartElement() && reader.name() == QLatin1String("td"))
            outageRows.last() << reader.readElementText();
    }
    QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));

    QCOMPARE(sources.size(), 1);
    QVERIFY(sources.first().startsWith("data:image/png;base64,"));
    // Drops the prefix up to the first comma; base64 itself contains none.
    const QImage chart =
        QImage::fromData(QByteArray::fromBase64(sources.first().section(',', 1).toLatin1()), "PNG");
    QCOMPARE(chart.size(), QSize(LinkwatchReport::ChartWidthPx, LinkwatchReport::ChartHeightPx));

    // The header row, then one row per outage, oldest first.
    QCOMPARE(outageRows.size(), 3);
    QCOMPARE(outageRows.at(1), (QStringList{"2024-04-30 22:58:00", "未恢复", "7.0 秒",
                                            "<script>alert(1)</script>", "2"}));
    QCOMPARE(outageRows.at(2), (QStringList{"2024-04-30 23:58:00", "2024-04-30 23:59:35",
                                            "1 分 35 秒", "后端关闭了连接", "4"}));
    // The interface's swatch is its colour.
    QVERIFY(html.contains(QStringLiteral("background:%1\"></span>GetShopInfo")
                              .arg(colors.ColorFor("GetShopInfo").name())));
}

void TestLinkwatchReport::displayWidth_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::newRow("ascii") << "GetShopInfo" << 11;
    QTest::newRow("cjk") << "后端关闭了连接" << 14;
    QTest::newRow("fullwidth-punctuation") << "（：）" << 6;
    // Four ASCII characters at 1 column and two CJK characters at 2: 4 + 4 = 8.
    QTest::newRow("mixed") << "P95 毫秒" << 8;
    QTest::newRow("empty") << "" << 0;
}

void TestLinkwatchReport::displayWidth()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QCOMPARE(LinkwatchReport::DisplayWidth(text), width);
}

// The .moc include has to follow the class, since Q_OBJECT stands in a .cpp file.
QTEST_MAIN(TestLinkwatchReport)
#include "tst_linkwatchreport.moc"
