"""Chinese document styles: each takes a Fragments and returns lines, a line being a list of pieces."""

from fragments import clin


def titled(f, title_pool):
    """A surname or full name followed by a title: the name alone is the gold span."""
    if f.chance(0.5):
        return [f.zh_doctor(), f.pick(title_pool)]
    return [f.zh_surname("PROVIDER"), f.pick(title_pool)]


def outpatient(f):
    doctor_titles = ["主任医师", "副主任医师", "医生", "主治医师", "大夫"]
    return [
        [f.zh_hospital(), "门诊病历"],
        ["姓名：", f.zh_person(), "  性别：", f.pick(["男", "女"]), "  年龄：", f.old_age() if f.chance(0.3)
         else str(f.rng.randrange(18, 89)), "岁  门诊号：", f.zh_mrn()],
        ["就诊日期：", f.zh_date(with_year=True)],
        ["主诉：反复咳嗽气喘", str(f.rng.randrange(2, 20)), "年，加重", str(f.rng.randrange(2, 9)), "天。"],
        ["现病史：患者", f.zh_date(with_year=False), "受凉后症状加重，自行服用", f.zh_drug(), "效果欠佳，由家属",
         f.zh_person(), "陪同来诊。"],
        ["辅助检查：", *f.zh_lab(), "，", *f.zh_lab(), "。"],
        ["处理：", f.zh_drug(), " ", f.interval(), "吸入，", f.zh_score(), "，", "建议", f.zh_date(with_year=False),
         "复诊。"],
        ["医师签名：", *titled(f, doctor_titles)],
    ]


def nursing_record(f):
    nurse = ["护士", "护士长", "责任护士"]
    pool = [
        lambda: [f.zh_date(with_year=False), " 08:00 患者神志清，", f.zh_score(), "，予", f.zh_drug(), "静滴。"],
        lambda: ["小", f.zh_surname(), "（家属）询问", f.abbreviation(), "探视时间，已告知。"],
        lambda: ["老", f.zh_surname(), "夜间睡眠差，", f.zh_score(), "，通知值班医生。"],
        lambda: ["床旁交班：", *titled(f, nurse), "与", *titled(f, nurse), "共同核对。"],
        lambda: ["患者女儿", f.zh_person(), "电话", f.zh_phone(), "，要求转回", f.zh_hospital(), "。"],
        lambda: ["复查", *f.zh_lab(), "，已报告", *titled(f, ["主任", "医生", "大夫"]), "。"],
        lambda: ["患者家住", f.zh_district(), f.zh_road(), "，出院后由社区随访。"],
        lambda: ["给予", f.zh_drug(), " ", f.interval(), "，观察无不良反应。"],
    ]
    return [["护理记录单  住院号：", f.zh_mrn(), "  床号：", str(f.rng.randrange(1, 60))]] + [
        line() for line in f.rng.sample(pool, 6)]


def discharge_summary(f):
    return [
        ["出院小结"],
        ["患者", f.zh_person(), "，", f.pick(["男", "女"]), "，", f.old_age() if f.chance(0.35)
         else str(f.rng.randrange(20, 89)), "岁，因“胸闷气促", str(f.rng.randrange(1, 10)), "天”于",
         f.zh_date(with_year=True), "入院，", f.zh_date(with_year=False), "出院。"],
        ["入院诊断：慢性心力衰竭，", f.zh_score(), "；", f.abbreviation(), "。"],
        ["诊疗经过：入院后予", f.zh_drug(), "、", f.zh_drug(), "治疗，", *f.zh_lab(), "。"],
        ["患者既往在", f.zh_hospital(), "就诊，由", *titled(f, ["主任医师", "教授", "医师"]), "会诊。"],
        ["出院医嘱：", f.zh_drug(), " ", f.interval(), "口服，", f.zh_date(with_year=False), "至心内科门诊复查。"],
        ["联系地址：", f.zh_address()],
        ["联系电话：", f.zh_phone(), "  身份证号：", f.zh_id_card()],
        ["主治医师：", f.zh_doctor(), "  日期：", f.zh_date(with_year=True)],
    ]


def lab_report(f):
    lines = [[f.zh_hospital(), "检验报告单"],
             ["姓名：", f.zh_person(), "  病案号：", f.zh_mrn(), "  送检日期：", f.zh_date(with_year=True)],
             ["项目 | 结果 | 单位"]]
    for _ in range(f.rng.randrange(4, 7)):
        name, value, unit = f.zh_lab()
        lines.append([name, " | ", value, " | ", unit])
    lines.append(["检验者：", f.zh_doctor(), "  审核者：", *titled(f, ["主任", "技师", "主管技师"])])
    return lines


def wechat_chat(f):
    me = f.zh_person()
    pool = [
        lambda: [me, "：", f.zh_date(with_year=False), "带妈去", f.zh_hospital(), "复查了，挂的", *titled(
            f, ["主任", "医生", "专家号"]), "。"],
        lambda: ["小", f.zh_surname(), "：好的，我在", f.zh_building(), "门口等你"],
        lambda: ["老", f.zh_surname(), "说", f.zh_drug(), "每天两次，别忘了"],
        lambda: [me, "：车停在", f.zh_road(), "，车牌号：", f.zh_plate()],
        lambda: ["我手机", f.zh_phone(), "，微信号：", f.wechat()],
        lambda: ["奶奶今年", f.old_age(), "岁了，住在", f.zh_city(), f.zh_district(), ""],
        lambda: ["医保卡号：", f.zh_social(), "，你帮我挂个号"],
        lambda: ["转账用这张卡：", f.card(chinese=True)],
    ]
    return [line() for line in f.rng.sample(pool, 6)]


def resume(f):
    return [
        ["个人简历"],
        ["姓名：", f.zh_person(), "    出生年月：", f.zh_date(with_year=True)],
        ["户籍：", f.zh_city(), "    现居：", f.zh_district(), f.zh_building()],
        ["电话：", f.zh_phone(), "    邮箱：", f.email(f.pick(f.src.en_common) + str(f.rng.randrange(100, 999)))],
        ["身份证号：", f.zh_id_card()],
        ["工作经历：", f.zh_date(with_year=True), "至今 ", f.zh_hospital(), "护理部"],
        ["教育背景：", f.zh_org(), "护理学本科"],
        ["证明人：", *titled(f, ["护士长", "主任", "院长"]), "，电话", f.zh_phone()],
    ]


def news_report(f):
    return [
        ["本报讯（记者", f.zh_person(), "）", f.zh_date(with_year=f.chance(0.5)), "，", f.zh_city(), "一名",
         f.old_age(), "岁老人在", f.zh_building(), "附近晕倒，被送往", f.zh_hospital(), "抢救。"],
        ["据", f.zh_hospital(), "急诊科", *titled(f, ["主任", "医生", "副院长"]), "介绍，患者经",
         f.abbreviation(), "治疗后", f.zh_score(), "，目前生命体征平稳。"],
        ["老人的外孙", f.zh_person(), "告诉记者，外公平时住在", f.zh_district(), f.zh_road(), "。"],
        ["来自", f.zh_org(), "的志愿者", f.zh_person(), "和外籍游客", f.ident_translit(), "参与了现场救助。"],
    ]


def form_record(f):
    return [
        ["PatientName=", f.zh_person()],
        ["性别=", f.pick(["男", "女"]), "|年龄=", f.old_age() if f.chance(0.4) else str(f.rng.randrange(1, 89))],
        ["身份证号|", f.zh_id_card()],
        ["社保卡号：", f.zh_social()],
        ["联系人=", f.zh_person(), "|关系=", f.pick(["儿子", "女儿", "配偶"]), "|电话=", f.zh_phone()],
        ["车牌号：", f.zh_plate()],
        ["银行卡号：", f.card(chinese=True)],
        ["入院日期=", f.zh_date(with_year=True), "|科室=", clin("abbreviation", f.pick(["ICU", "CCU", "EICU"]))],
        ["用药=", f.zh_drug(), " ", f.interval(), "|评分=", f.zh_score()],
    ]


STYLES = [("menzhen", outpatient), ("huli", nursing_record), ("chuyuan", discharge_summary), ("jianyan", lab_report),
          ("weixin", wechat_chat), ("jianli", resume), ("xinwen", news_report), ("biaodan", form_record)]
