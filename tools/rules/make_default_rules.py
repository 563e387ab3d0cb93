#!/usr/bin/env python3
"""Writes assets/rules/default_rules.json from the readable pattern pieces below.

Patterns are PCRE2 with UTF + UCP. Every quantifier that can start an unanchored match is
bounded and every unanchored rule starts behind a boundary lookbehind, so that a long run of
letters or digits costs linear time. Lookbehinds are fixed-length (PCRE2 10.42).

Run from the repository root:  /usr/bin/python3 tools/rules/make_default_rules.py
"""
import json
import pathlib
import re

PACK_ID = "larkspan-default-bilingual"
VERSION = "2027.01.4"

SURNAMES = (
    "赵钱孙李周吴郑王冯陈褚卫蒋沈韩杨朱秦尤许何吕施张孔曹严华金魏陶姜戚谢邹喻柏水窦章云苏潘葛奚范彭郎鲁韦昌马苗凤花方俞任袁柳"
    "酆鲍史唐费廉岑薛雷贺倪汤滕殷罗毕郝邬安常乐于时傅皮卞齐康伍余元卜顾孟平黄和穆萧尹姚邵湛汪祁毛禹狄米贝明臧计伏成戴谈宋茅庞"
    "熊纪舒屈项祝董梁杜阮蓝闵席季麻强贾路娄危江童颜郭梅盛林刁钟徐邱骆高夏蔡田樊胡凌霍虞万支柯昝管卢莫经房裘缪干解应宗丁宣贲邓"
    "郁单杭洪包诸左石崔吉钮龚程嵇邢滑裴陆荣翁荀羊於惠甄曲家封芮羿储靳汲邴糜松井段富巫乌焦巴弓牧隗山谷车侯宓蓬全郗班仰秋仲伊宫"
    "宁仇栾暴甘钭厉戎祖武符刘景詹束龙叶幸司韶郜黎蓟薄印宿白怀蒲邰从鄂索咸籍赖卓蔺屠蒙池乔阴胥能苍双闻莘党翟谭贡劳逄姬申扶堵冉"
    "宰郦雍郤璩桑桂濮牛寿通边扈燕冀郏浦尚农温别庄晏柴瞿阎充慕连茹习宦艾鱼容向古易慎戈廖庾终暨居衡步都耿满弘匡国文寇广禄阙东欧"
    "殳沃利蔚越夔隆师巩厍聂晁勾敖融冷訾辛阚那简饶空曾毋沙乜养鞠须丰巢关蒯相查后荆红游竺权逯盖益桓公仉督岳帅缑亢况郈有琴归海晋"
    "楚闫法汝鄢涂钦商牟佘佴伯赏墨哈谯笪年爱阳佟第五言福"
    # Common today but written otherwise in the old lists (肖 for 萧, 付 for 傅) or left out of them.
    "肖付覃冼邝苟庹粟"
)

def code_point_runs(characters, pieces):
    """The distinct characters in order, cut into at most `pieces` runs of consecutive ones."""
    ordered = sorted(set(characters))
    size = -(-len(ordered) // pieces)
    return [ordered[i:i + size] for i in range(0, len(ordered), size)]


def split_class(characters, pieces=16):
    """One character of the set, written as an alternation of classes over consecutive code-point
    ranges: the engine compares a large class character by character, so a non-surname such as 病
    costs a pass over all 445; each smaller class is first ruled out by its range."""
    return "(?:" + "|".join("[" + "".join(run) + "]" for run in code_point_runs(characters, pieces)) + ")"


SURNAME = split_class(SURNAMES)

def factored(words):
    """The words as one alternation grouped by shared beginnings ("D(?:OB|ate|ept(?:artment)?)|M..."):
    the same strings, but the engine tests a shared first character once instead of once per word,
    which matters for the long stop lists tried at every candidate name."""
    def build(suffixes):
        ends = "" in suffixes
        branches = {}
        for suffix in suffixes:
            if suffix:
                branches.setdefault(suffix[0], []).append(suffix[1:])
        parts = [first + build(rest) for first, rest in sorted(branches.items())]
        if not parts:
            return ""
        if len(parts) == 1 and not ends:
            return parts[0]
        return "(?:" + "|".join(parts) + ")" + ("?" if ends else "")
    assert all(not set(word) & set("\\.^$*+?()[]{}|") for word in words), "plain words only"
    return build(sorted(set(words)))


def factored_by_range(words, pieces=16):
    """factored() for a list with hundreds of different first characters: the branches are put
    in pieces over consecutive code-point ranges, each behind a test of its range, so that a
    character costs a few range tests and the branches of one piece instead of all of them."""
    parts = []
    for run in code_point_runs((word[0] for word in words), pieces):
        members = [word for word in words if word[0] in run]
        parts.append(r"(?=[\x{%X}-\x{%X}])" % (ord(run[0]), ord(run[-1])) + factored(members))
    return "(?:" + "|".join(parts) + ")"


# Clinical and everyday words that begin with a surname character and often follow 患者/病人
# directly; a label without a colon is never followed by a name that starts one of these.
CLINICAL_AFTER_PATIENT = sorted(set("""
于 和家 家属 平素 平卧 时有 时感 安静 安返 常规 明显 明确 高热 高烧 高龄 高血 高度 全身 全麻 双下 双侧 双肺 双眼 双手 双足
左侧 左下 左上 经治 经检 经查 经过 成功 向心 有无 能否 能进 能够 从未 后背 后续 相关 空腹 须要 冷汗 通气 连续 步态 都有 满意
齐全 康复 乐观 宁静 家中 车祸 山区 白天 白细 怀孕 印象 宿舍 师傅 沙哑 关节 查体 红肿 游走 益气 况且 归来 海鲜 法定 商量
年龄 年轻 第一 第二 第三 第四 五年 言语 福利 甘油 伊始 宫颈 宫腔 曲张 封闭 井喷 富余 巴氏 司机 景象 幸运 尚可 尚好 尚未 尚平
农民 温度 别处 庄稼 容易 容量 易怒 易感 慎用 终末 终止 衡量 越来 隆起 融合 辛苦 简单 毋须 丰富 巢状 盖被 权衡 督促 岳母 帅气
亢进 晋升 楚痛 伯父 墨绿 哈欠 金属 水肿 水样 水泡 云雾 花粉 方可 方案 任意 史料 费用 雷击 贺卡 汤药 罗音 毕业 皮疹 皮肤 皮下
余下 顾虑 孟氏 黄疸 黄染 黄色 穆斯 戴镜 谈话 宋体 熊猫 纪录 舒张 屈曲 项部 项强 祝愿 董事 梁上 杜绝 蓝色 席地 季节 麻醉 麻木
强直 强烈 贾氏 路上 危重 危险 江边 童年 颜面 郭氏 梅毒 盛行 林中 钟表 徐缓 夏季 蔡氏 田间 胡言 凌晨 霍乱 万一 支气 支架 管理
卢氏 莫名 房颤 房间 解便 解黑 解除 解尿 应答 应激 宗教 丁香 宣教 单侧 单纯 洪亮 包块 包扎 诸症 石膏 崔氏 吉兰 程度 滑倒 陆续
荣誉 翁氏 羊水 惠及 甄别 松弛 段落 巫术 乌黑 焦虑 焦躁 弓形 侯氏 班级 仲裁 仇恨 牛奶 寿命 边缘 燕麦 冀中 浦东 柴胡 阎王 充血
充分 慕名 茹素 习惯 艾滋 鱼刺 古怪 戈壁 廖氏 居家 居住 耿直 国外 国内 寇氏 广泛 禄氏 东北 欧美 沃土 利尿 蔚蓝 越发 师生 巩膜
聂氏 晁氏 勾画 敖包 冷静 冷热 那天 简要 曾于 曾在 曾经 曾有 曾因 曾行 沙门 养老 须知 关于 关心 相对 查看 查血 后来 后期 荆芥
红色 红斑 游泳 竺氏 权利 盖上 益生 桓氏 公司 公斤 督导 岳父 缑氏 况氏 有时 有过 有点 琴弦 归因 海绵 晋城 闫氏 法律 汝州 钦州
商场 牟利 佘氏 赏识 年前 年后 爱人 阳性 佟氏 言行 福建 成人 成年 伍氏 元旦 伏案 计划 戴上 秦岭 施行 许多 何时 吕氏 严重 华氏
陶醉 姜黄 谢绝 章程 苏醒 潘氏 葛根 范围 彭氏 鲁莽 马上 苗条 凤凰 俞氏 柳叶 唐氏 廉价 薛氏 倪氏 滕氏 殷红 郝氏 常见 常有
时间 时常 傅氏 卞氏 齐备 康健 伍迪 卜氏 顾及 平时 平稳 黄体 尹氏 姚氏 邵氏 汪洋 祁门 毛发 毛囊 禹州 米饭 贝壳 明天 明日 明晨
成形 戴维 安全 安眠 安稳 常常 高压 高血压 高于 高峰 付费 付款 付清 全天 全部 双方 左手 左腿 经期 经常 向外 有效 能量 后方 相同 都是 满足 查房 会诊 签字 同意 手术 说明
""".split()))

# Words after which a name ends when no separator follows it.
NAME_END_WORDS = (
    "性别|年龄|民族|籍贯|职业|婚姻|出生|住址|地址|电话|手机|联系|身份证|证件|科室|床号|住院号|门诊号|病历号|病案号|"
    "就诊号|关系|单位|男|女|于|因|在|自|今|昨|近|主诉|诉|入院|出院|来院|就诊|住院|收住|先生|女士|同志|之|的|等|及|与|和|"
    "为|系|是|同意|签|陪同|代诉|查房|签名|签字|审核|指示|意见|会诊|主刀|医师|医生|护士|主任|教授|大夫|复核|核对|确认|记录|已|现|年|岁|说|告知|"
    # verbs of news and reports after a person's name ("院长鞠振东表示", "书记易建平到现场")
    "表示|介绍|指出|认为|带领|主持|出席|到|称|参加|率领|透露|强调|希望|回忆|告诉"
)

# A Chinese name: a surname character and one to three more characters, shortest first, ending
# before anything that is not a CJK character or before one of the words above.
CN_NAME_END = r"(?=[^\p{sc:Han}]|$|" + factored_by_range(NAME_END_WORDS.split("|"), 8) + ")"
# Two-character surnames of the old family-name lists; validate_cn_person_name knows the same ones
# (a table test runs each through the pack).
CN_COMPOUND_SURNAMES = (
    "欧阳|司马|诸葛|东方|公孙|慕容|司徒|夏侯|钟离|第五|万俟|申屠|闻人|公羊|端木|上官|皇甫|尉迟|令狐|宇文|长孙|轩辕|南宫|"
    "西门|东郭|呼延|澹台|公冶|宗政|濮阳|淳于|单于|太叔|司空|司寇|百里|拓跋|独孤|赫连|左丘|梁丘|鲜于|闾丘|谷梁|乐正|"
    "漆雕|巫马|公良|段干|微生|羊舌|南门|东门|西宫"
)
CN_COMPOUND = r"(?:" + CN_COMPOUND_SURNAMES + r")"
CN_NAME_COLON = r"(" + CN_COMPOUND + r"(?:·?\p{sc:Han}){1,2}?|" + SURNAME + r"(?:·?\p{sc:Han}){1,3}?)" + CN_NAME_END
CN_NAME_BARE = (
    r"(?!" + factored_by_range(CLINICAL_AFTER_PATIENT) + r")(" + SURNAME + r"\p{sc:Han}{1,2}?|"
    + CN_COMPOUND + r"\p{sc:Han}{1,2}?)" + CN_NAME_END
)

CN_PERSON_LABELS = (
    "患者姓名|病人姓名|姓名|受试者姓名|受试者|家属姓名|家属|联系人姓名|紧急联系人|联系人|监护人|法定代理人|代理人|配偶|丈夫|妻子|"
    "父亲|母亲|儿子|女儿|之子|之女|委托人|陪护人|陪同人|陪护|申请人|签字人|被检者|受检者|就诊人|患者|病人|患儿|产妇|孕妇|"
    "姓\\s{0,2}名"
)
CN_PERSON_BARE_LABELS = "患者|病人|患儿|家属|联系人|受试者|之子|之女|配偶|丈夫|妻子|产妇|孕妇"
CN_PROVIDER_LABELS = (
    "主治医师|主任医师|副主任医师|住院医师|主管医师|经治医师|主诊医师|接诊医师|会诊医师|上级医师|报告医师|诊断医师|审核医师|"
    "申请医师|送检医师|开单医师|转诊医师|麻醉医师|主治医生|主管医生|经治医生|接诊医生|会诊医生|送检医生|申请医生|开单医生|"
    "主刀医生|主刀|术者|一助|二助|助手|麻醉师|责任护士|护士长|主管护士|护士|护师|技师|药师|医师签名|医生签名|护士签名|"
    "签名医师|审核人|审核者|报告人|报告者|记录者|记录人|检查者|检验者|复核人|核对人|填表人|医师|医生"
)
# Roles that sign ward, pharmacy and transport records, and the handover's two sides.
CN_PROVIDER_MORE_LABELS = (
    "药剂|药剂师|调配|审方|发药|配药|交班|接班|交班人|接班人|交接医生|值班医生|值班护士|带教|带教老师|随车医生|随车护士|"
    "操作员|登记人|记录|治疗师|康复师|营养师|接诊|分诊护士|巡回护士|器械护士|洗手护士"
)
# People named by their role or office in news and reports ("村民钟有福说", "院长鞠振东表示", "记者 姜一鸣").
CN_ROLE_NOUNS = (
    "村民|居民|市民|患者家属|病友|网友|同学|老师|教师|队员|记者|通讯员|编辑|摄影|院长|副院长|"
    "书记|党委书记|副书记|局长|副局长|科长|处长|所长|站长|镇长|县长|市长|村支书|支书|主席|委员|代表|负责人|志愿者|队长|组长"
)
CN_PROVIDER_BARE_LABELS = "主治医师|主任医师|副主任医师|住院医师|主管医师|经治医师|责任护士|护士长|主刀医生|麻醉医师"

# ---- chat and forum handles --------------------------------------------------------------------
# A chat export's speaker stands at the start of a line, after an optional time stamp, before a
# colon. Labels stand there too ("诊断：", "体温：38.5"), so a speaker counts by its shape: a date
# and time before it, a joined handle ("护士长-刘", "吴倩-N2", "Hannah_K"), Latin letters with Chinese
# ones ("Coco陶"), or an emoji in it ("向日葵🌻").
CHAT_TIME = r"(?:(?:\d{4}[-/.])?\d{1,2}[-/.]\d{1,2}[ \t]{1,2})?(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?"
CHAT_FULL_TIME = r"\d{4}[-/.]\d{1,2}[-/.]\d{1,2}[ \t]{1,2}(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?"
CHAT_LABEL_WORDS = (
    "体温|血压|脉搏|呼吸|心率|血糖|血氧|查房|医嘱|处理|诊断|主诉|记录|备注|病程|护理|出量|入量|尿量|意识|神志|评估|措施|效果|签名|"
    "交班|接班|主题|标题|内容|结果|说明|提示|注意|嘱|计划|目标|问题|原因"
)
CHAT_EMOJI = r"[\x{1F300}-\x{1FAFF}\x{2600}-\x{27BF}]"
CHAT_HANDLE_JOINED = (
    r"\p{sc:Han}{1,6}[-_](?:\p{sc:Han}{1,6}|[A-Za-z]{1,8}[0-9]{0,4}|[0-9]{1,4}(?![0-9]))"
    # Latin handles join with an underscore ("Follow-up:" is a heading); a Latin name beside a
    # Chinese surname ("Coco陶")
    r"|[A-Z]?[a-z]{2,12}_(?:\p{sc:Han}{1,6}|[A-Za-z]{1,8}[0-9]{0,4}|[0-9]{1,4}(?![0-9]))"
    r"|[A-Z]?[a-z]{2,12}" + SURNAME + r"|" + SURNAME + r"[A-Z]?[a-z]{2,12}"
)
CHAT_HANDLE_ANY = r"[^\s:：，,。；;（）()\[\]【】@]{1,12}?"
# ---- names in the forms notes and chats write them ------------------------------------------------
# Surname characters that also join or lead a phrase (和, 于, 向, 从, 那) or make a word with the
# kin words below (师姐, 空姐, 帅哥), or end a record's name (记录单): no familiar or kin form of a name starts with one.
SURNAME_PLAIN = split_class(set(SURNAMES) - set("和于向从那师空帅单"))
# What may follow a name written familiarly or after a kin word: the end of the Chinese text, a
# verb of speech or company, or a particle.
# 都 ends one unless a dotted transliterated name goes on (阿布都外力·阿布都克力木).
CN_FAMILIAR_END = (
    r"(?=[^\p{sc:Han}]|$|家属|电话|手机|床|说|讲|的|在|是|和|与|也|都(?!\p{sc:Han}{0,6}·)|就|来|去|已|又|还|让|跟|陪|照护|照顾|你|我|他|她|"
    r"今|昨|每天|周末|商量|打电话|签字|代诉|为|赶|因|于|送|带|找|叫)"
)
# 老/小 with a surname character that name no one (小时, 老师, 老家, 小区).
CN_FAMILIAR_WORDS = "小时|小于|小区|小康|小满|小计|小便|小组|小学|小心|小结|小量|小剂|老师|老家|老公|老年|老成|老化|老总|老龄|老毛病|老年人|小儿|老乡|老板|老伴"
# Before a familiar name: not a Chinese character, a digit (1小时) or a dotted name's middle dot, or a word that points at a person.
CN_FAMILIAR_BEFORE = r"(?:(?<![\p{sc:Han}0-9·])|(?<=[的个叫找和与及、者伴姆士友位床号那这跟让给问告请由被]))"
# Kin words and forms of address after a surname ("焦阿姨", "石叔", "张姐").
CN_KIN_AFTER_SURNAME = "阿姨|阿叔|叔叔|叔|姨|大爷|大妈|大娘|奶奶|爷爷|婆婆|阿婆|阿公|姐|哥|伯|婶|嫂|老师|师傅"
# Relations and naming words a given name follows without its surname ("儿子建国", "孙女美玲", "我叫晓燕").
CN_KIN_BEFORE_GIVEN = (
    "儿子|女儿|孙子|孙女|外孙女|外孙|侄子|侄女|外甥女|外甥|老公|老婆|老伴|爱人|丈夫|妻子|哥哥|姐姐|弟弟|妹妹|儿媳|女婿|"
    "祖父|祖母|外公|外婆|爷爷|奶奶|一子|一女|保姆|护工|辅导员|同事|室友|邻居|我叫|名叫|大名|小名|乳名"
)
# Characters no given name starts with after a kin word: verbs, particles, numbers and pronouns
# of what a sentence says next ("儿子陪同", "妻子体健", "母亲患糖尿病", "女儿在外地").
CN_NOT_GIVEN_START = (
    "陪代签同拒要表告在外工上照来探电联手诉述称说介反回赶不已目平均都也及和等们一两二三四五六七八九十几多年今昨明现自去"
    "的是为由从对把被让给帮送带接打发看问听觉想认希担害很非特比较刚才就又还再先后大家住出进体健身患有无曾死病因于亦尚系或"
    "即便虽但并而且则需应会可能将正只仅共约您你我他她它哭叫也很最更均已诊查"
)
# Bed numbers before a name in ward lists and handovers ("15床 白玉兰 女", "22床老陈家属", "#3 老张").
CN_BED = r"(?:(?<![0-9])[0-9]{1,3}床|(?<![0-9A-Za-z])#[0-9]{1,3})"
# Table cells that begin with a surname character and name no one.
CN_CELL_WORDS = (
    "关系|阴性|阳性|通过|单次|全血|白班|常规|明显|平稳|正常|齐全|双侧|左侧|有效|无效|尚可|良好|合格|危重|高危|中危|低危|"
    # column headings
    "项目|项目名称|单位|单价|单号|单据|时间|时长|时段|籍贯|车牌|车牌号|费用|费别|计量|计价|金额|余额|支付|封顶|方式|班次|班组|"
    "应收|危急值|通知|包装|有效期|常用|经办人|经手人|经办|申请|申请人|申请科室|申报|解释|明细|宿舍|房间|房号|管床|管床医生|"
    "全称|简称|宫内|双人|单人|全自动|全程|能否|是否|公费|自费|付费|付费方式|医保|农合|商保"
)
CN_CELL_NAME = (
    r"(?!(?:" + CN_CELL_WORDS + r"|" + CN_KIN_BEFORE_GIVEN + r")[ ]{0,3}(?:[|\t]|$))(?!" + factored_by_range(CLINICAL_AFTER_PATIENT)
    + r")(?:" + CN_COMPOUND + r"|" + SURNAME
    + r")\p{sc:Han}{1,2}"
)
# Tibetan given names are two of these syllables ("扎西多吉", "次仁央宗", "洛桑次仁"); one alone is
# left to the labelled and kin forms.
TIBETAN_SYLLABLES = (
    "扎西|次仁|卓玛|多吉|央金|洛桑|白玛|央宗|格桑|德吉|拉姆|旺堆|平措|顿珠|尼玛|达瓦|索朗|益西|丹增|强巴|普布|边巴|米玛|次旦|措姆|"
    "曲珍|卓嘎|仁增|德央|拉巴|巴桑|罗布|旺姆|贡嘎|桑珠|斯朗|泽仁|格勒|根秋|嘎玛|琼达|群培|阿旺|土登|加措|嘉措|才让|仁青|旦增|"
    "玉珍|央拉|德庆|次珍|尼珍|白珍|宗吉|拉珍|占堆|晋美|次措|丹巴|扎巴|多杰|卓嘎|益喜|次央|边珍|曲措|巴珠|格列|拉毛|才旦|东周|"
    "尼玛|达娃|桑杰|洛追|降措|向巴|贡布|群宗|德措|旦巴|次仁|平措|拉吉|尼措|卓措|吉美|久美|昂旺|次多|索南|达杰|加央|罗桑"
)
# Characters of transliterated names (Uyghur, Kazakh, Mongolian, Tibetan and foreign ones written in
# Chinese: "阿卜杜热合曼·吐尔逊", "威廉·菲尔德"). A name written with a middle dot joins two runs of them.
CN_TRANSLITERATION = (
    "阿艾爱安昂奥巴白拜班邦包保贝本比彼毕别宾波伯勃博布查察达丹道德登迪蒂丁东杜敦多朵俄厄恩尔法凡范菲斐费芬丰奉佛弗"
    "夫福富盖甘冈高戈哥格根贡古瓜圭哈海罕汗杭豪赫亨洪侯胡华霍吉基加嘉贾杰金津晋久居卡凯坎康考柯科克肯库夸奎昆拉"
    "莱赖兰朗劳乐勒雷蕾黎里理丽利莉力连廉良列林琳铃灵留柳龙隆娄卢鲁陆路伦罗洛马玛迈麦曼芒毛梅美门蒙孟米密敏明"
    "缪莫墨默姆木穆那纳娜乃奈南内妮尼年娘宁纽农努诺欧帕潘庞佩彭皮平珀普奇琪乔切钦琴青琼丘秋曲热仁荣茹瑞若撒萨"
    "塞赛桑瑟森沙莎山尚绍舍申什施史士舒司斯松苏素索塔泰坦汤唐特提田铁廷图土吐托陀瓦万旺威韦维温文沃乌吾伍武西希"
    "锡夏肖谢辛欣休徐雅亚扬耶叶伊依易因音英尤有于玉元约扎泽曾詹章珍正芝卓兹孜宗祖佐措旦嘎杰卓央姆吉顿玛次措旺堆"
    "逊买曼提江合汉丽古娜洪孜力木克夫斯娃茨基霍森丝娅露翰芙妮薇黛璐茜蕾琦鲍罕沁钦德拉斯坦不都卜素甫肉吾"
)
CN_TRANSLIT_RUN = r"[" + "".join(sorted(set(CN_TRANSLITERATION))) + r"]"

COLON = r"\s{0,3}[:：]\s{0,3}"
SEP = r"\s{0,3}(?:[:：=#]|为|是)?\s{0,3}"
SEP_EN = r"\.?\s{0,3}(?:[:：=#]|为|是|(?i:no\.?|number|num\.?|is|id))?\s{0,3}[:：#]?\s{0,3}"

# English names: title-case words (O'Brien, McDonald, Smith-Jones), optional initials; label
# words that start the next field never count as part of a name.
EN_WORD = r"\p{Lu}(?:\p{Ll}|['’\-]\p{Lu}|\p{Lu}(?=\p{Ll}))*\p{Ll}(?![\p{L}'’])"
# An initial is no analyte before its value ("Dr. Oyelaran K 4.4").
EN_INITIAL = r"(?:[ ]{1,2}\p{Lu}(?:\.|(?![\p{L}'’.]))(?![ ]{0,2}[\d<>=]))"
EN_CAPS = r"\p{Lu}{2,}(?:['\-]\p{Lu}{2,})?,\s{0,2}\p{Lu}{2,}(?![\p{L}])(?:\s\p{Lu}(?:\.|(?![\p{L}.])))?"
EN_STOP_WORDS = [
    "Date", "DOB", "MRN", "Sex", "Age", "Gender", "Phone", "Tel", "ID", "Address", "Email", "Mobile", "Fax",
    "Male", "Female", "Room", "Bed", "Ward", "Unit", "Dept", "Department", "Hospital", "Clinic", "Diagnosis",
    "Admitted", "Admission", "Discharged", "Discharge", "Was", "Is", "Has", "And", "The", "Of", "With",
    "For", "On", "At", "In", "To", "From", "Seen", "Signed", "Reviewed", "Attending", "Physician", "Nurse",
    "Provider", "Referred", "Reason", "Chief", "History", "Name", "Patient", "Record", "Number", "Account",
    "Insurance", "Visit", "Encounter", "Status", "Type", "Class", "Code", "Report", "Note", "Education",
    "Instructions", "Information", "Portal", "Safety", "Care", "Consent", "Summary", "Profile",
    "Identification", "Demographics", "Notes", "Medications", "Allergies", "Plan", "Assessment", "Progress",
    "Follow", "Cardiology", "Neurology", "Oncology", "Surgery", "Orthopedics", "Pharmacy", "Nephrology",
    "Radiology", "Pathology", "Dermatology", "Psychiatry", "Pediatrics", "Urology", "Gastroenterology",
    "Endocrinology", "Hematology", "Rheumatology", "Ophthalmology", "Physiotherapy", "Physical", "Social",
    "Nursing", "Infectious", "Emergency", "Internal", "General", "Family", "Medicine", "Team", "Service",
    "Laboratory", "Lab", "Imaging", "Results", "Pending", "Unknown",
    # Titles precede a name and are never one: once the name after "Dr." is replaced, the title
    # alone must not look like the name.
    "Dr", "Doctor", "Prof", "Professor", "Mr", "Mrs", "Ms", "Miss", "Mx", "Sir", "Dear",
]
EN_STOP = r"(?!" + factored(EN_STOP_WORDS) + r"\b)"
EN_DEPARTMENT_WORDS = [
    "Cardiology", "Neurology", "Oncology", "Surgery", "Surgical", "Orthopedic", "Orthopedics", "Nephrology",
    "Radiology", "Dermatology", "Psychiatry", "Psychiatric", "Pediatric", "Pediatrics", "Urology",
    "Gastroenterology", "Endocrinology", "Hematology", "Rheumatology", "Ophthalmology", "Eye", "Diabetes",
    "Pain", "Wound", "Renal", "Heart", "Sleep", "Fertility", "Dental", "Walk-in", "Urgent", "Travel",
    "Allergy", "Antenatal", "Prenatal", "Anticoagulation", "Memory", "Dialysis", "Infusion", "Vaccination",
    "Cancer", "Breast", "Lung", "Liver", "Skin", "Spine", "Specialty", "Day", "Community", "Outpatient",
    "Inpatient", "Emergency", "Follow-up", "The", "Our", "This", "That", "Your", "A", "An",
]
EN_DEPARTMENT = r"(?!" + factored(EN_DEPARTMENT_WORDS) + r"\b)"
EN_NAME = (
    r"(" + EN_STOP + EN_WORD + EN_INITIAL + r"?(?:[ ]{1,2}" + EN_STOP + EN_WORD + r"){1,2}"
    r"|" + EN_CAPS +
    r"|" + EN_STOP + EN_WORD + r",\s{0,2}" + EN_STOP + EN_WORD + r"(?:\s\p{Lu}\.)?)"
)
EN_NAME_SINGLE_OK = r"(" + EN_CAPS + r"|" + EN_STOP + EN_WORD + EN_INITIAL + r"?(?:[ ]{1,2}" + EN_STOP + EN_WORD + r"){0,2})"

EN_PERSON_LABELS = (
    r"patient(?:'s)?\s+(?:full\s+)?name|full\s+name|legal\s+name|subject\s+name|client\s+name|"
    r"name\s+of\s+patient|name|patient|pt|next\s+of\s+kin|nok|emergency\s+contact|contact\s+person|"
    r"guardian|informant|mother|father|spouse|husband|wife|son|daughter|parent|caregiver|insured|"
    r"subscriber|beneficiary|family\s+member|relative|claimant|guarantor|witness|visitor|from|sender|"
    r"first\s+name|given\s+name|last\s+name|surname|family\s+name|preferred\s+name|legal\s+name|alias"
)
EN_PROVIDER_LABELS = (
    r"attending(?:\s+physician)?|physician|surgeon|anesthesiologist|anaesthetist|radiologist|pathologist|"
    r"nurse|rn|provider|referring\s+(?:physician|doctor|provider)|primary\s+care\s+(?:physician|provider)|pcp|"
    r"consultant|resident|ordering\s+(?:physician|provider)|(?:electronically\s+)?signed\s+by|seen\s+by|"
    r"reviewed\s+by|dictated\s+by|transcribed\s+by|verified\s+by|reported\s+by|performed\s+by|"
    r"examined\s+by|approved\s+by|authenticated\s+by|cc|doctor|clinician|therapist|pharmacist|technologist"
)

# Names found by their place where capitals say nothing ("son winifred ok w/ plan", "PER BEA PAIN
# 8/10", "dr fernández notified"): the word after a relation, "per" or "text" is a name when the
# English lexicon knows it as no ordinary word or clinical term (validator en_uncommon_name), the
# word after "dr" also when it is a proper noun ("dr smith"). "pt" and "patient" are no such cue:
# adjectives that no word list holds follow them ("pt afebrile").
EN_RELATION_WORDS = (
    "son", "sons", "daughter", "daughters", "dtr", "wife", "husband", "hus", "spouse", "partner", "brother", "bro",
    "sister", "sis", "mother", "mom", "mum", "father", "dad", "neighbour", "neighbor", "friend", "niece", "nephew",
    "grandson", "granddaughter", "aunt", "uncle", "cousin", "fiance", "fiancee", "fiancé", "fiancée", "boyfriend",
    "girlfriend", "caregiver", "carer", "roommate", "stepson", "stepdaughter", "per", "text", "txt",
)
# Letters with inner apostrophes and hyphens, not glued to a number ("CURB-65" is a score).
EN_LOOSE_WORD = r"\p{L}(?:[\p{L}'’]|-(?=\p{L})){1,20}+(?![\d\-])"
EN_RELATION = r"(?<![\p{L}])(?i:" + "|".join(EN_RELATION_WORDS) + r")[ ]{1,2}"
EN_TITLE_ANY_CASE = r"(?<![\p{L}])(?i:dr|drs|doctor)\.?[ ]{1,2}"
# Whom a note says it called, paged or told ("notified patel on call", "paged okafor", "d/w
# nguyen"): a word that is no ordinary English or clinical term after these is a name.
EN_CONTACT_WORDS = ("notified", "paged", "called", "informed", "updated", "texted", "emailed", "phoned", "spoke", "d/w",
                    "discussed", "handed", "reported")
EN_CONTACT = (r"(?<![\p{L}/])(?i:notified|paged|called|informed|updated|texted|emailed|phoned|spoke\s+(?:w/|with|to)|d/w|"
              r"discussed\s+(?:w/|with)|handed\s+over\s+to|reported\s+to)[ ]{1,2}")

PROVINCES = (
    "北京|天津|上海|重庆|河北|山西|辽宁|吉林|黑龙江|江苏|浙江|安徽|福建|江西|山东|河南|湖北|湖南|广东|海南|四川|贵州|"
    "云南|陕西|甘肃|青海|台湾|内蒙古|广西|西藏|宁夏|新疆|香港|澳门"
)
CITIES = (
    "广州|深圳|珠海|佛山|东莞|杭州|宁波|温州|南京|苏州|无锡|常州|成都|武汉|长沙|西安|郑州|济南|青岛|沈阳|大连|长春|"
    "哈尔滨|石家庄|太原|合肥|福州|厦门|南昌|昆明|贵阳|南宁|海口|兰州|西宁|银川|乌鲁木齐|呼和浩特|拉萨|唐山|洛阳|烟台|"
    "徐州|绍兴|嘉兴|金华|台州|泉州|惠州|中山|江门|汕头|湛江|桂林|柳州|绵阳|宜昌|襄阳|岳阳|株洲|衡阳|赣州|九江|芜湖|"
    "潍坊|淄博|临沂|保定|邯郸|大同|包头|鞍山|吉林|齐齐哈尔|扬州|镇江|南通|盐城|连云港|淮安|泰州|宿迁|湖州|舟山|丽水"
)
ADDR_CHAR = r"[^\P{sc:Han}于在至到往与及的是为被由从患者因诊入转收送回去我其该这那就请让了向对把将给经住曾已现居]"
EN_PROPER = r"\p{Lu}[\p{L}\-]{1,20}(?:(?:\s{1,2}(?:of|for|the)){0,2}\s{1,2}\p{Lu}[\p{L}\-]{1,20}){0,4}"
ADDR_COMPONENT = (
    r"(?:(?:" + ADDR_CHAR + r"|\d){1,10}?(?:自治州|地区|市|州|盟|区|县|旗|镇|乡|街道|村|社区|小区|花园|新村|家园|公寓|苑|"
    r"大道|大街|路|街|巷|胡同|弄|广场|商城|大厦|银座|购物中心|国际公寓)|[甲乙丙丁]?\d{1,5}(?:号楼|号院|号|弄|栋|幢|座|单元|楼|层|室|组)"
    # a road's section, a block letter, the unit-floor-room of north-eastern addresses ("一段41号2-3-1")
    r"|[一二三四五六七八九十]{1,2}段|[A-Za-z](?:座|栋|幢|区)|(?<=号)\d{1,3}(?:-\d{1,4}){1,2}(?![\d\-]))"
)
# A room number after a building's or unit's number ("8栋1单元702", "B座1806").
ADDR_ROOM = r"(?:(?<=单元|[座栋幢楼层])\d{2,5}(?![\d号楼栋幢座室层]))?"
ADDR_TAIL = r"(?:[ ]?" + ADDR_COMPONENT + r"){1,10}" + ADDR_ROOM
CN_ADDRESS_PREFIX = r"(?:(?:" + PROVINCES + r")(?:省|市|自治区|壮族自治区|回族自治区|维吾尔自治区|特别行政区)?|(?:" + CITIES + r")市)"

EN_STREET_SUFFIX = (
    r"(?:Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Lane|Ln|Drive|Dr|Court|Ct|Way|Place|Pl|Terrace|Ter|"
    r"Parkway|Pkwy|Highway|Hwy|Circle|Cir|Square|Sq|Crescent|Close|Row|Trail|Alley)"
)
# A word's letters run possessively ("{0,20}+") where what follows (a space or a dot) can never
# be one of them: giving letters back cannot lead to a match, so the engine is told not to try.
EN_ADDRESS = (
    # A flat or apartment before the house number goes with the street ("Flat 3, 27 Mercer Street").
    r"(?<![\w.])(?:(?:Flat|FLAT|Apt|APT|Apartment|Unit|UNIT|Suite)\.?[ ]?[A-Za-z0-9\-/]{1,6},?[ ]{1,2})?"
    r"\d{1,6}[A-Za-z]?[ ]{1,2}(?:[NSEW]\.?[ ]{1,2})?(?:(?:\p{Lu}[\p{L}'’.\-]{0,20}+|\d{1,3}(?:st|nd|rd|th))[ ]{1,2}){1,4}" + EN_STREET_SUFFIX +
    r"\b\.?(?:,?[ ]{0,2}(?:Apt|Apartment|Suite|Ste|Unit|Floor|Fl|Room|#)\.?[ ]{0,2}#?[A-Za-z0-9\-]{1,6})?"
    r"(?:,[ ]{0,2}(?:\p{Lu}[\p{L}'’.\-]{1,20}[ ]?){1,3}(?:,[ ]{0,2}\p{Lu}{2}(?:[ ]{1,2}\d{5}(?:-\d{4})?)?)?)?"
)
# Streets written all lower or all upper case ("433 elm rd", "881 OAK DR"), as nursing shorthand
# and dictation write them: a house number of two digits or more and one to three words that are
# not the counts and units clinical text puts after a number ("12 hrs", "2 head ct"). The
# capitalised form is EN_ADDRESS's.
EN_STREET_SUFFIX_ANY_CASE = (
    r"(?:street|st|avenue|ave|road|rd|boulevard|blvd|lane|ln|drive|dr|court|ct|way|place|pl|terrace|ter|"
    r"parkway|pkwy|highway|hwy|circle|cir|square|sq|crescent|trail|alley)"
)
EN_AFTER_NUMBER_WORDS = (
    "mg", "mcg", "ug", "g", "kg", "lb", "lbs", "ml", "l", "cc", "mm", "cm", "m", "ng", "iu", "unit", "units", "mmol", "meq",
    "day", "days", "d", "hr", "hrs", "hour", "hours", "h", "wk", "wks", "week", "weeks", "mo", "mos", "month", "months",
    "yr", "yrs", "year", "years", "y", "min", "mins", "minute", "minutes", "sec", "secs", "times", "x", "pt", "pts",
    "patient", "patients", "bed", "beds", "tab", "tabs", "tablet", "tablets", "cap", "caps", "dose", "doses", "puff",
    "puffs", "drop", "drops", "spray", "sprays", "vial", "vials", "bag", "bags", "of", "and", "or", "to", "the", "a",
    "an", "in", "on", "at", "for", "with", "per", "po", "iv", "im", "sc", "sq", "prn", "bid", "tid", "qid", "qd", "head",
    "chest", "abd", "abdo", "abdominal", "pelvis", "pelvic", "spine", "neck", "brain", "cardiac", "spiral", "repeat",
    "stat", "slice", "view", "views", "contrast", "more", "other", "previous", "prior", "separate", "different", "by",
    "from", "until", "since", "was", "were", "is", "am", "pm", "visits", "dr", "doctor",
)
# The town after the street's comma ("1947 dimmer st, berry.", "13 RIDE DR, CUMBERLAND HEIGHTS.") is
# part of it when one or two words end the phrase; towns are an open list, so no word list decides.
EN_TOWN_AFTER_STREET = (
    r"(?:,[ ]{1,2}(?!(?:alone|independently|with|w|no|yes|ok|etc|and|or|apt|unit|suite)\b)"
    r"[\p{L}][\p{L}'’\-]{1,20}+(?:[ ]{1,2}[\p{L}][\p{L}'’\-]{1,20}+)?(?=[ ]{0,2}(?:$|[.;|\n])))?"
)
EN_ADDRESS_ANY_CASE = (
    r"(?i:(?<![\w.])\d{2,6}[a-z]?[ ]{1,2}(?:[nsew]\.?[ ]{1,2})?"
    r"(?:(?!" + "(?:" + "|".join(EN_AFTER_NUMBER_WORDS) + r")\b)[a-z][a-z'’\-]{0,20}+[ ]{1,2}){1,3}"
    + EN_STREET_SUFFIX_ANY_CASE + r"\b" + EN_TOWN_AFTER_STREET + r")\.?"
)
# Hospitals by their initials ("RGH", "PMH", "BIDMC"): before a clinic or hospital word, or after
# "at", "to" or "from" where the phrase ends, when the initials are no clinical abbreviation
# ("secondary to SAH.", "due to BPH").
EN_HOSPITAL_INITIALS = r"[A-Z]{1,4}(?:H|MC|HC)"
# Hospitals by the short names staff write: "st mary's", "Shiloh gen", "kepler regional". The word
# before "general" or "regional" is no function word and the one after names no specialty, so
# that "under general anaesthesia" and "in general" stay clinical text.
EN_FACILITY_WORD_BEFORE = (
    "in", "the", "a", "an", "of", "and", "or", "to", "is", "was", "were", "be", "been", "for", "as", "at", "on", "by",
    "under", "very", "more", "most", "fairly", "overall", "poor", "good", "fair", "his", "her", "their", "its",
    "this", "that", "with", "from", "into", "no", "not", "also", "our", "all", "any", "some", "local", "non", "pt",
    "patient", "looks", "appears", "seems", "remains", "via", "than", "then", "same", "usual", "gen", "ros", "review",
    "system", "systems", "exam", "examination", "pe", "mild", "moderate", "severe", "first", "second", "third", "fourth",
    "new", "next", "older", "newer", "latest", "last", "early", "late", "adequate", "satisfactory", "which", "after",
    "before", "time", "during", "following", "endotracheal",
)
EN_FACILITY_WORD_AFTER = (
    "surgery", "surg", "surgical", "surgeon", "surgeons", "anaesthesia", "anaesthetic", "anesthesia", "anesthetic",
    "medicine", "med", "meds", "medical", "practitioner", "practitioners", "practice", "appearance", "condition",
    "health", "population", "public", "physician", "physicians", "paediatrics", "pediatrics", "node", "nodes",
    "lymph", "ward", "wards", "block", "blocks", "anaesth", "anesth", "ga", "ra", "wellbeing", "well-being", "malaise",
    "weakness", "state", "status", "exam", "examination", "inspection", "impression", "care", "nursing", "use",
    "rule", "terms", "sense", "and", "or", "wall", "motion", "lymphadenopathy", "nerve", "cephalosporin",
    "cephalosporins", "antihistamine", "antihistamines", "antipsychotic", "antipsychotics", "endotracheal", "lma",
    "mask", "inhalational", "sedation", "laryngeal",
)
EN_FACILITY_BEFORE = r"(?i:(?!(?:" + "|".join(EN_FACILITY_WORD_BEFORE) + r")\b))"
EN_FACILITY_AFTER = r"(?i:(?![ ]{1,2}(?:" + "|".join(EN_FACILITY_WORD_AFTER) + r")\b))"
# "general" also names an anaesthetic and a condition ("adequate general endotracheal"), so
# only "General" written with a capital after a capitalised word is taken; "gen", "regional" and
# "memorial" in any case.
EN_FACILITY_SHORT = (
    r"(?<![\p{L}'’])(?:(?i:(?:st\.?|saint)[ ]{1,2}[a-z][a-z\-]{1,20}['’]s(?![ ]{1,2}wort\b))"
    r"|" + EN_FACILITY_BEFORE + r"(?i:[a-z][a-z'’\-]{2,20}+[ ]{1,2}(?:gen|regional|memorial))\b" + EN_FACILITY_AFTER +
    r"|" + EN_FACILITY_BEFORE + r"\p{Lu}[\p{L}'’\-]{2,20}+[ ]{1,2}(?:General|GENERAL)\b" + EN_FACILITY_AFTER +
    r")(?:[ ]{1,2}(?i:hospital|hosp)\b)?"
)

# A town's one to three capitalised words before a state's or province's code, the first
# starting a word ("Baton Rouge, LA 70809", "Montréal QC H3G 1K4").
TOWN_BEFORE_CODE = r"\p{Lu}(?<![\p{L}'’\-]\p{Lu})[\p{L}'’.\-]{1,24}+(?:[ ]\p{Lu}[\p{L}'’.\-]{1,24}+){0,2},?[ ]{1,2}"
# A Canadian postcode: letters and digits alternating, the letters D, F, I, O, Q and U never used.
CA_POSTCODE = r"[ABCEGHJ-NPRSTVXY]\d[ABCEGHJ-NPRSTV-Z][ ]?\d[ABCEGHJ-NPRSTV-Z]\d"
US_STATES = "AL|AK|AZ|AR|CA|CO|CT|DE|DC|FL|GA|HI|ID|IL|IN|IA|KS|KY|LA|ME|MD|MA|MI|MN|MS|MO|MT|NE|NV|NH|NJ|NM|NY|NC|ND|OH|OK|OR|PA|RI|SC|SD|TN|TX|UT|VT|VA|WA|WV|WI|WY|PR"
# Words never taken for the first word of a name found by its place (before an age and sex).
EN_NOT_NAME_WORDS = (r"(?i:(?:pt|pts|patient|mr|mrs|ms|miss|dr|the|a|an|is|was|of|in|on|for|with|and|bed|rm|room|age|aged|"
                     r"sex|name|re|to|from|at|by|seen|case|this|that|old|baby|infant|pleasant|elderly|who|hx|s/p|cc|id|"
                     r"mrn|dob|situation|background)\b)")
EN_CREDENTIALS = (r"rn|lpn|lvn|md|m\.d\.|do|d\.o\.|np|pa|pa-c|cnm|cna|pct|rt|rrt|dpt|ot|otr|otr/l|slp|rd|rdn|msw|lcsw|"
                  r"lsw|lmsw|pmhnp|fnp|fnp-c|aprn|crna|dds|dmd|pharmd|rph|mbbs|frcs|frcp|facs|phd|bsn|msn|ccrn|cm|ccm|"
                  r"emt|emt-p|paramedic|cnp|dnp|acnp|psyd|lpc|lmft|cma|mrcp|mrcgp|ibclc|cde|cdces")
def noun_phrases(*phrases):
    """Title-case and upper-case forms of what an organisation or facility is ("Family Medicine",
    "FAMILY MEDICINE"): a lower-case word after a name ("Surgery services") is a department's."""
    forms = []
    for phrase in phrases:
        for variant in ([phrase, phrase.replace("Center", "Centre")] if "Center" in phrase else [phrase]):
            forms += [variant.replace(" ", "[ ]"), variant.upper().replace(" ", "[ ]")]
    return "|".join(sorted(set(forms), key=lambda form: (-len(form), form)))


EN_FACILITY_NOUN_LIST = (
    "Hospital", "Infirmary", "Medical Center", "Health Center", "Community Health Center", "Clinic", "Family Medicine",
    "Internal Medicine", "Family Practice", "Medical Group", "Medical Associates", "Pediatrics", "Paediatrics",
    "Neurology", "Cardiology", "Dermatology", "Endocrinology Associates", "Endocrinology", "Orthopedics",
    "Orthopaedics", "Urology", "Oncology", "Family Dental", "Dental", "Dentistry", "Sleep Disorders Center",
    "Sleep Center", "Physical Therapy", "Rehabilitation", "Rehab", "Urgent Care", "Nursing Home", "Care Center",
    "Pharmacy", "Youth Services", "Behavioral Health", "Behavioural Health", "Counseling", "Imaging",
    "Surgery Center", "Dialysis Center", "Dialysis", "Eye Center", "Health", "Associates")
EN_ORGANISATION_NOUN_LIST = (
    "Church", "Cathedral", "Parish", "Chapel", "Temple", "Mosque", "Synagogue", "School", "Academy", "Montessori",
    "College", "University", "Institute", "Elementary", "Daycare", "Shipyards", "Shipyard", "Transit Authority",
    "Authority", "Ambulance", "EMS", "Fire Department", "Services", "Agency", "Partners", "Group", "Foundation",
    "Society", "Council", "Roofing & Gutters", "Roofing", "Construction", "Warehouse", "Grocers", "Market", "Motors",
    "Logistics", "Airlines", "Visiting Nurses", "Home Health", "Hospice & Palliative Care", "Hospice", "Respiratory",
    "Medical Supply", "Legal Aid", "Bank", "Credit Union", "Insurance", "Farms", "Farm", "Mills", "Works",
    "Manufacturing", "Industries", "Enterprises", "Solutions", "Technologies", "LLC", "Inc", "Ltd", "Corporation",
    "Corp", "Company")
EN_FACILITY_NOUNS = noun_phrases(*EN_FACILITY_NOUN_LIST)
EN_ORGANISATION_NOUNS = noun_phrases(*EN_ORGANISATION_NOUN_LIST)
EN_DATE_CUES = (r"on|since|from|until|till|thru|by|dc|d/c|sent|filled|screened|seen|admitted|discharged|started|"
                r"stopped|last|next|due|crash|fell|fall|surgery|scheduled|dated|dos|doi|visit|appt|f/u|effective|"
                r"expires?|expired|born|died|onset|injury|drawn|collected|target|transferred|presented|hospitali[sz]ed|"
                r"returned?|consented|randomi[sz]ed|enrolled|travelling|traveling|w/e|week\s+of|rct")

# Month names that are no other word after a day number: "10 may be" is no date.
MONTHS_NOT_MAY = (
    r"(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|June?|July?|Aug(?:ust)?|Sep(?:t(?:ember)?)?|"
    r"Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)"
)
MONTHS = (
    r"(?:Jan(?:uary)?|Feb(?:ruary)?|Mar(?:ch)?|Apr(?:il)?|May|June?|July?|Aug(?:ust)?|Sep(?:t(?:ember)?)?|"
    r"Oct(?:ober)?|Nov(?:ember)?|Dec(?:ember)?)"
)
TIME = r"(?:(?:T|\s{1,2}|,\s{0,2}|\s{0,2}at\s{1,2})(?:[01]?\d|2[0-3])[:：][0-5]\d(?:[:：][0-5]\d(?:\.\d{1,6})?)?(?:\s{0,2}(?i:am|pm|a\.m\.|p\.m\.))?(?:Z|[+\-](?:[01]\d)(?::?[0-5]\d)?)?)?"
CN_TIME = r"(?:\s{0,2}(?:[01]?\d|2[0-3])(?:[:：][0-5]\d(?:[:：][0-5]\d)?|时(?:[0-5]?\d分)?|点(?:[0-5]?\d分?|半)?))?"
MM = r"(?:0?[1-9]|1[0-2])"
DD = r"(?:0?[1-9]|[12]\d|3[01])"
YYYY = r"(?:1[89]\d\d|20\d\d)"
CN_NUM = "[〇零○一二三四五六七八九]"
AGE_OVER_89 = r"9\d|1[01]\d|12[0-5]"
# 九十 to 九十九, 一百 to 一百二十九 in Chinese numerals.
CN_AGE_OVER_89 = r"九十[一二三四五六七八九]?|一百(?:[一二]?十[一二三四五六七八九]?|零[一二三四五六七八九])?"

LABELLED_ID = r"((?=[A-Za-z]{0,6}[\-_/]?[A-Za-z]{0,3}\d)[A-Za-z0-9]{1,24}(?:[\-_/.][A-Za-z0-9]{1,16}){0,4})(?![A-Za-z0-9])"


# Chinese characters are written \p{sc:Han}: the engine's \p{Han} also takes every character whose
# script extensions name Han, among them the full stop, comma and brackets of Chinese text (。，、《》),
# so that "(?<![\p{Han}])" failed after punctuation and "[^\p{Han}]" never matched it.
# The detector scans NFKC-normalised text, where full-width digits are already ASCII. Writing
# the digit class as [0-9] keeps the engine's start-byte analysis narrow (\d under UCP admits
# every multi-byte lead byte), which is most of the pack's speed on Chinese text.
def asciify(p):
    out=[];i=0;in_class=False
    while i<len(p):
        c=p[i]
        if c=='\\' and i+1<len(p):
            n=p[i+1]
            if n=='d': out.append('0-9' if in_class else '[0-9]'); i+=2; continue
            if n in 'pP' and i+2<len(p) and p[i+2]=='{':
                j=p.index('}',i); out.append(p[i:j+1]); i=j+1; continue
            out.append(p[i:i+2]); i+=2; continue
        if c=='[' and not in_class:
            in_class=True; out.append(c); i+=1
            if i<len(p) and p[i]=='^': out.append('^'); i+=1
            if i<len(p) and p[i]==']': out.append(']'); i+=1
            continue
        if c==']' and in_class: in_class=False
        out.append(c); i+=1
    return ''.join(out)

def rule(rule_id, entity_type, severity, confidence, pattern, group=0, validator=None):
    item = {"id": rule_id, "entity_type": entity_type, "severity": severity, "confidence": confidence,
            "pattern": asciify(pattern), "group": group}
    if validator:
        item["validator"] = validator
    return item


def key_rule(rule_id, pattern):
    """A key-and-value rule: group 1 is the key, group 2 the value; each finding's type and severity
    come from the key's header class, so the type and severity written here are never used."""
    item = rule(rule_id, "UNKNOWN_SENSITIVE", 4, 0.9, pattern, 2)
    item["key_group"] = 1
    return item


def words(alternation):
    """The literals of a plain alternation of label words (no other syntax)."""
    out = alternation.split("|")
    assert all(re.fullmatch(r"[^\\()\[\]?*+{}.]+", w) for w in out), alternation
    return out


def starts(*literals):
    """English words that the pattern only accepts after a non-letter."""
    return ["\\b" + w for w in literals]


def whole(*literals):
    """English words that the pattern only accepts with a non-letter on both sides."""
    return ["\\b" + w + "\\b" for w in literals]


CN_RECORD_LABELS = (
    "病历号|病案号|住院号|门诊号|急诊号|就诊号|就诊卡号|诊疗卡号|医保卡号|登记号|患者编号|病人编号|患者ID|病人ID|"
    "受试者编号|标本号|标本编号|样本号|样本编号|病理号|检查号|影像号|放射号|检验号|条码号|住院流水号|流水号|ID号|"
    "床旁号|申请单号|报告单号|医嘱号|"
    # pathology, screening, check-up and trial numbers, barcodes
    "冰冻号|冰冻编号|体检编号|体检号|条码号|条形码|条码|采血卡号|筛查编号|筛查号|随访编号|档案号|健康档案号|筛选号|随机号|入组号|"
    "调度号|急救编号|转诊单号|会诊单号"
)
CN_ADDRESS_LABELS = (
    "家庭住址|家庭地址|现住址|现地址|户籍地址|户籍所在地|居住地址|居住地|通讯地址|联系地址|工作单位地址|住址|地址|籍贯|出生地|"
    "户籍|现居|现住|居住|户口所在地"
)
CN_SOCIAL_SECURITY_LABELS = "社会保障卡号码|社会保障卡号|社会保障号码|社会保障号|社保卡号码|社保卡号|社保号码|社保号|社保编号|社保账号"
CN_INSURANCE_LABELS = (
    "医疗保险卡号|医疗保险号|医保卡号码|医保卡号|医保号码|医保号|医保编号|参保人编号|参保编号|参保号|保险单号|保单号|商业保险号|"
    # health and member cards, and 医保 alone as a field before its number
    "健康卡号|居民健康卡号|健康卡|会员号|会员卡号|保险卡号"
)
EN_INSURANCE_LABELS = (
    r"(?:health\s+|medical\s+)?insurance(?:\s+card)?|member(?:ship)?|policy(?:holder)?|subscriber|beneficiary|health\s+plan"
)
# An insurance or social-security number: letters and digits with a digit early on, in up to five
# pieces joined by a separator, or digit groups split by single spaces.
INSURANCE_ID = (
    r"((?=[A-Za-z]{0,6}[\-_/]?[A-Za-z]{0,3}\d)[A-Za-z0-9]{1,24}(?:[\-_/.][A-Za-z0-9]{1,16}|[ ]\d{2,8}(?![A-Za-z])){0,4})"
    r"(?![A-Za-z0-9])"
)
# Vehicle plates: a province's one-character abbreviation, the issuing letter (no I or O), an
# optional dot or space, and five characters (six on new-energy plates), letters only included.
# Capitals without I or O, five or six in a row right after a province character, are rare
# enough in clinical Chinese that a letters-only tail is taken for a plate.
PLATE_PROVINCES = "京津沪渝冀豫云辽黑湘皖鲁新苏浙赣鄂桂甘晋蒙陕吉闽贵粤青藏川宁琼"
PLATE_BODY = r"[A-HJ-NP-Z][·•・.\- ]?[A-HJ-NP-Z0-9]{5,6}[挂学警港澳]?(?![A-Za-z0-9])"
# English plates, only after a plate label: two groups of two to four capitals and digits (UK
# "AB12 CDE") or one run of five to eight (US "1ABC234"), a letter and a digit in either.
EN_PLATE_LABELS = (
    r"licen[cs]e\s+plate|number\s+plate|registration\s+plate|vehicle\s+registration|registration|reg\.?|plate"
)
EN_PLATE = (
    r"((?=[A-Z]{0,4}[ \-]?[A-Z]{0,4}\d)(?=\d{0,4}[ \-]?\d{0,4}[A-Z])[A-Z0-9]{2,4}[ \-][A-Z0-9]{2,4}"
    r"|(?=[A-Z]{0,7}\d)(?=\d{0,7}[A-Z])[A-Z0-9]{5,8})(?![A-Za-z0-9])"
)

# Key-and-value forms ("PatientName=…", "patient_name: …", "| 姓名 | 张三 |"): the key's header class
# gives the finding its type, so only keys that name an identifying field yield one. The value is
# captured in a lookahead, so that a rejected pair does not swallow the next key.
KV_KEY = r"[A-Za-z][A-Za-z0-9_.\-]{0,40}|\p{sc:Han}{2,10}"
# A key written as code: snake_case, camelCase or PascalCase with at least two words.
KV_CODE_KEY = r"[A-Za-z][a-z0-9]{0,20}(?:_[A-Za-z0-9]{1,20}){1,3}|[A-Za-z][a-z0-9]{1,20}(?:[A-Z][a-z0-9]{1,20}){1,3}"
KV_STOPS = r"|&;,，；。\r\n\t\"'<>="
KV_VALUE = (
    r"(?=[ \t]{0,3}([^\s" + KV_STOPS + r"][^" + KV_STOPS + r"]{0,79}?)"
    r"(?=[ \t]{0,3}(?:$|[" + KV_STOPS + r"]|[ \t]{2}|[ \t]{1,3}[A-Za-z_\p{sc:Han}][\w.\-]{0,40}[\"']?[ \t]{0,2}[=:：])))"
)

COLONS = [":", "："]
MONTH_STARTS = starts("jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec")

# Each rule's prefilter, checked in one pass over the text before any expression runs: "any" and
# "also_any" list literals one of each of which every match contains (ASCII without case; "\\b"
# at an end: no ASCII letter on that side), "digits" the longest run of ASCII digits every match
# contains, "digit_pair" (a, b) a run of at least a digits, one character and a run of at least b
# digits that every match contains, "digit_window" (n, w) n ASCII digits within w consecutive code
# points, "char_window" (chars, n, w) the same for other ASCII characters, "within" that every match begins at most that many code points before an occurrence of
# one of "any" (the search then starts there), "exact_case" that the literals occur with their
# case as written (only for rules whose expression is case-sensitive there). All must be
# necessary conditions of the pattern: a wrong entry hides findings. The pack's tests compare every
# rule with and without its prefilter over generated text.
PREFILTERS = {
    "cn_provider_after_label": dict(any=words(CN_PROVIDER_LABELS), also_any=COLONS, within=0),
    "cn_provider_after_title": dict(any=words(CN_PROVIDER_BARE_LABELS), within=0),
    "cn_name_after_label": dict(any=[w for w in CN_PERSON_LABELS.split("|") if "\\" not in w] + ["姓"], also_any=COLONS, within=0),
    "cn_name_after_bare_label": dict(any=words(CN_PERSON_BARE_LABELS), within=0),
    "cn_provider_surname_title": dict(any=["主任", "院长", "医生", "医师", "大夫", "护士", "专家", "教授"]),
    "cn_provider_surname_after_label": dict(any=words(CN_PROVIDER_LABELS) + words(CN_PROVIDER_MORE_LABELS), within=0),
    "cn_provider_after_more_labels": dict(any=words(CN_PROVIDER_MORE_LABELS), also_any=COLONS, within=0),
    "cn_provider_after_label_space": dict(any=words(CN_PROVIDER_LABELS) + words(CN_PROVIDER_MORE_LABELS), within=0),
    "cn_person_familiar": dict(any=["老", "小", "阿"]),
    "cn_person_surname_kin": dict(any=words(CN_KIN_AFTER_SURNAME)),
    "cn_person_after_kin": dict(any=words(CN_KIN_BEFORE_GIVEN), within=0),
    "cn_person_after_bed": dict(any=["床", "#"]),
    "cn_ward": dict(any=["病区"]),
    "date_cn_year": dict(any=["年"], digits=4),
    "cn_facility_affiliated": dict(any=["附属"]),
    "cn_masked_mobile": dict(any=["****", "＊＊＊＊"], digits=4),
    "masked_id_number": dict(any=["******", "＊＊＊＊＊＊"], digits=2),
    "cn_masked_name": dict(any=["*", "＊"]),
    "chat_speaker": dict(any=[":", "："]),
    "chat_handle_mention": dict(any=["@", "楼主", "作者", "发帖人", "回帖人", "昵称", "网名", "群主", "回复", "楼"]),
    "cn_name_after_role": dict(any=words(CN_ROLE_NOUNS), within=0),
    "cn_name_table_cell": dict(any=["|", "\t"]),
    "cn_tibetan_name": dict(any=words(TIBETAN_SYLLABLES)),
    "cn_transliterated_name": dict(any=["·"]),
    "en_provider_title": dict(any=starts("dr", "prof", "doctor"), within=0),
    "en_provider_after_label": dict(any=starts(
        "electronically", "attending", "physician", "surgeon", "anesthesiologist", "anaesthetist", "radiologist", "pathologist", "nurse",
        "rn", "provider", "referring", "primary", "pcp", "consultant", "resident", "ordering", "signed", "seen",
        "reviewed", "dictated", "transcribed", "verified", "reported", "performed", "examined", "approved",
        "authenticated", "cc", "doctor", "clinician", "therapist", "pharmacist", "technologist"), also_any=COLONS, within=0),
    "en_provider_signed_by": dict(any=starts("electronically", "signed", "seen", "reviewed", "dictated", "examined", "performed",
                                             "verified", "referred", "evaluated", "attended"), within=0),
    "en_provider_credentials": dict(any=whole("md", "do", "rn", "np") + starts("m.d.", "d.o.", "pa-c", "phd", "mbbs",
                                                                              "facs", "frcs", "dds", "pharmd")),
    "en_name_after_label": dict(any=starts(
        "patient", "name", "full", "legal", "subject", "client", "pt", "next", "nok", "emergency", "contact", "guardian", "informant", "mother", "father",
        "spouse", "husband", "wife", "son", "daughter", "parent", "caregiver", "insured", "subscriber", "beneficiary",
        "family", "relative", "claimant", "guarantor", "witness", "visitor", "from", "sender", "first", "given", "last",
        "surname", "preferred", "alias"), also_any=COLONS, within=0),
    "en_name_after_bare_label": dict(any=starts("patient", "pt", "client", "subject"), within=0),
    "en_name_title": dict(any=starts("mr", "ms", "miss", "mx", "master"), within=0),
    "en_name_salutation": dict(any=starts("dear", "re:", "regarding"), within=0),
    "en_proper_name_in_text": dict(),
    "en_person_before_age_sex": dict(digits=1),
    "en_chat_speaker": dict(any=COLONS, digits=1),
    "en_chat_speaker_after_time": dict(any=COLONS, digits=1),
    "en_signature_credentials": dict(any=whole(*[c.replace("\\", "") for c in EN_CREDENTIALS.split("|")])),
    "en_signature_initials": dict(any=["-", "–", "—"]),
    "en_person_after_relation_capitalised": dict(any=starts(*EN_RELATION_WORDS), within=0),
    "en_person_after_relation_quoted": dict(any=starts(*EN_RELATION_WORDS), within=0),
    "en_uncommon_name_pair": dict(),
    "en_first_name_before_speech": dict(),
    "en_person_after_relation_before_speech": dict(any=starts(*EN_RELATION_WORDS), within=0),
    "en_employer_after_work": dict(any=starts("work", "employ", "job", "shift", "retired", "software", "engineer",
                                              "manager", "cashier", "driver", "nurse", "teacher", "mechanic", "clerk")),
    "en_name_with_nickname": dict(any=['"'], within=30),
    "en_place_lower_after_preposition": dict(any=whole("in", "from", "near", "to", "outside", "around", "toward", "towards"),
                                              within=0),
    "en_ward_by_number": dict(any=["ward", "north", "south", "east", "west", "tower"], within=24),
    "health_number_after_label": dict(any=starts("medicare", "medicaid", "dva", "ramq", "ohip", "hcn", "health", "nhi",
                                                 "pps", "chi", "nhs", "ihi", "aadhaar", "uhid", "ur", "insurance", "sin",
                                                 "nric", "hkid"), digits=1, within=0),
    "en_provider_title_particles": dict(any=starts("dr", "doctor"), within=0),
    "en_provider_after_credential": dict(any=starts("rn", "lpn", "lvn", "cna", "np", "md", "charge")),
    "en_provider_before_credential": dict(any=starts("rn", "lpn", "lvn", "cna", "np", "md")),
    "en_surname_comma_given": dict(any=[","]),
    "en_record_number_after_soft_label": dict(any=starts(
        "subject", "participant", "screening", "ref", "confirmation", "claim", "case", "chart", "kit", "order", "run",
        "rx", "study", "event", "encounter", "specimen", "accession", "sample", "requisition", "tracking"), digits=1, within=0),
    "record_code_shape": dict(digit_window=(5, 9)),
    "record_number_after_hash": dict(any=["#"], digits=3, within=0),
    # The name runs at most five words of 26 code points before what it is.
    "en_named_facility": dict(any=sorted({word.lower() for phrase in EN_FACILITY_NOUN_LIST for word in phrase.split()}),
                              within=140),
    "uk_postcode": dict(digit_window=(2, 6)),
    "us_city_state_zip": dict(any=[state + "\\b" for state in US_STATES.split("|")], exact_case=True, digits=5),
    "ca_city_province_postcode": dict(any=["QC", "ON", "BC", "AB", "MB", "SK", "NS", "NB", "NL", "PE", "YT", "NT", "NU"],
                                      exact_case=True, digit_window=(3, 7)),
    "ie_eircode": dict(digit_window=(3, 8)),
    "ca_postcode": dict(digit_window=(3, 7)),
    "en_named_organisation": dict(any=sorted({word.lower() for phrase in EN_ORGANISATION_NOUN_LIST
                                              for word in phrase.split() if word != "&"}), within=140),
    "date_month_name_no_year": dict(any=MONTH_STARTS, digits=1, within=0),
    "date_month_day_after_cue": dict(digit_pair=(1, 1)),
    "phone_extension_alone": dict(any=starts("ext", "bleep", "pager", "pgr", "beeper", "short", "x"), digits=3, within=0),
    "date_month_day_in_heading": dict(digit_pair=(1, 1)),
    "en_person_after_relation": dict(any=starts(*EN_RELATION_WORDS), within=0),
    "en_person_after_relation_full": dict(any=starts(*EN_RELATION_WORDS), within=0),
    "en_person_after_contact_word": dict(any=starts(*EN_CONTACT_WORDS)),
    "en_provider_title_any_case": dict(any=starts("dr", "doctor"), within=0),
    "en_provider_title_any_case_full": dict(any=starts("dr", "doctor"), within=0),
    # Record numbers, SSNs and phones after labels hold at least one digit.
    "cn_record_number_after_label": dict(any=words(CN_RECORD_LABELS), digits=1, within=0),
    "en_record_number_after_label": dict(any=starts(
        "mrn", "m.r.n.", "medical", "patient", "hospital", "acc", "specimen", "sample", "csn", "encounter", "visit",
        "case", "chart", "admission", "subject", "study", "record", "health", "hrn", "urn", "nhs", "barcode", "lab"),
        digits=1, within=0),
    "en_record_number_after_short_label": dict(any=starts("mr", "pt", "hosp", "unit"), digits=1, within=0),
    "cn_citizen_id": dict(digits=17),
    "social_security_after_label": dict(any=words(CN_SOCIAL_SECURITY_LABELS), digits=1, within=0),
    "insurance_number_after_label": dict(any=words(CN_INSURANCE_LABELS) + ["医保"] + starts(
        "health", "medical", "insurance", "member", "policy", "subscriber", "beneficiary"), digits=1, within=0),
    # 13 digits at least; grouped by fours, 13 of them lie within 16 code points (4-6-5: 15 in 17).
    "payment_card": dict(digits=4, digit_window=(13, 19)),
    "cn_license_plate": dict(any=list(PLATE_PROVINCES), within=0),
    "plate_after_label": dict(any=["车牌", "车号"], within=0),
    # Every English label holds "plate" or "reg" at the start of a word; the value holds a digit.
    "en_plate_after_label": dict(any=starts("plate", "reg"), digits=1),
    # The key runs at most 41 code points, a quote and two spaces before its "=" (or colon).
    "key_value_equals": dict(any=["="], within=44),
    "key_value_code_colon": dict(any=[":", "："], within=90),
    "key_value_pipe": dict(any=["|"], within=41),
    "cn_id_after_label": dict(any=["身份证", "公民身份号码", "证件号", "national", "citizen", "id", "resident"], digits=6),
    "us_ssn": dict(any=["-"], digits=4, within=3, digit_pair=(2, 4)),
    "ssn_after_label": dict(any=starts("ssn", "social", "medicare", "medicaid"), digits=1, within=0),
    "passport_after_label": dict(any=["护照", "passport"], digits=6, within=0),
    "cn_passport_shape": dict(digits=7),
    "travel_permit_after_label": dict(any=["通行证", "回乡证", "台胞证", "permit"], digits=7),
    # H or M and eight or ten digits, or C, a capital and seven digits: the capital as written.
    "travel_permit_shape": dict(any=["C", "H", "M"], digits=7, exact_case=True),
    # Phone numbers: the fewest digits a match holds within the widest span they can take (one
    # code point per separator): 1NN N{4} N{4}; 0NN(N) NNN(N) N{4} with a bracket and two
    # separators; [48]00 NNN N{4}; NNN NNN N{4} with "(NNN) ".
    "cn_mobile": dict(digits=4, digit_window=(11, 13)),
    "cn_landline": dict(digits=4, digit_window=(10, 15)),
    "cn_phone_extension": dict(any=["分机", "内线", "短号"], digits=3, within=0),
    "cn_service_number": dict(digits=4, digit_window=(10, 12)),
    "international_phone": dict(any=["+"], digits=2, within=0),
    "us_phone": dict(digits=4, digit_pair=(3, 4), digit_window=(10, 13)),
    # Eleven digits with up to two separators.
    "uk_phone": dict(digits=3, digit_window=(11, 13)),
    "phone_after_label": dict(any=["联系电话", "电话", "手机", "座机", "传真", "固话", "tel", "phone", "mobile", "cell", "fax",
                                   "contact", "home", "work"], digits=1, within=0),
    "email": dict(any=["@"], within=64),
    "url": dict(any=["://"], within=5),
    "url_www": dict(any=["www."], within=0),
    # Four parts of one to three digits joined by single dots: some seven code points hold four
    # digits, and the three dots lie within nine ("255.255.255.255").
    "ipv4": dict(any=["."], digit_pair=(1, 1), digit_window=(4, 7), char_window=(".", 3, 9)),
    # Two colons at most five code points apart ("h::", "hhhh:h"); five separators of a MAC
    # address three apart; two dots of the dotted form five apart.
    "ipv6": dict(any=[":"], char_window=(":", 2, 6)),
    "mac_address": dict(any=[":", "-"], char_window=(":-", 5, 13)),
    "mac_address_dotted": dict(any=["."], char_window=(".", 2, 6)),
    # Numeric dates: the two separators around a month or day of one or two digits lie within four
    # code points.
    "date_iso": dict(any=["-", "/", "."], digits=4, digit_pair=(4, 1), char_window=("-./", 2, 4)),
    # Chinese dates: 年 follows the four-digit year (and up to two spaces), 月 a month of one or
    # two digits (and up to two spaces), 年 four numerals.
    "date_cn": dict(any=["年"], digits=4, within=6),
    "date_cn_month_day": dict(any=["月"], within=4),
    "date_cn_numerals": dict(any=["年"], within=4),
    "date_cn_numerals_year": dict(any=["年"], within=4),
    "date_cn_dotted_month_day": dict(any=["."], digits=1),
    "date_cn_dateline_month_day": dict(any=["."], digits=2),
    "date_us": dict(any=["/", "-"], digits=2, digit_pair=(1, 2), char_window=("-/", 2, 4)),
    "date_day_first": dict(digits=4, digit_pair=(1, 4), char_window=("-./", 2, 4)),
    "date_dotted_day_first": dict(any=["."], digits=4, digit_pair=(1, 4), char_window=(".", 2, 4)),
    # Eight digits that begin with the century.
    "date_dicom": dict(any=["18", "19", "20"], digits=8),
    "date_month_name": dict(any=MONTH_STARTS, digits=4, within=0),
    "date_day_month_name": dict(any=MONTH_STARTS, digits=2),
    "date_day_month_no_year": dict(any=MONTH_STARTS, digits=1),
    "date_month_year": dict(any=MONTH_STARTS, digits=4, within=0),
    "date_after_label": dict(any=["出生日期", "出生年月", "生日", "入院日期", "出院日期", "手术日期", "检查日期", "采样日期",
                                  "送检日期", "报告日期", "就诊日期", "死亡日期", "dob", "d.o.b.", "date", "birth", "admission",
                                  "discharge"], digits=2, also_any=COLONS, within=0),
    "age_over_89_cn": dict(any=["岁", "高龄"], digits=2),
    "age_over_89_cn_numerals": dict(any=["九十", "一百", "九旬"], within=0),
    # The number comes first: at most three digits, two spaces and a hyphen or space before the word.
    "age_over_89_en": dict(any=starts("year", "yr", "y.o") + whole("yo", "y/o"), digits=2, within=6),
    "age_over_89_label": dict(any=["年龄"] + starts("age"), digits=2, within=0),
    # The number, its two-letter ordinal and two spaces come first.
    "age_over_89_birthday": dict(any=["birthday", "bday", "b'day", "b-day", "birth day"], digits=2, within=7),
    "cn_address_after_label": dict(any=words(CN_ADDRESS_LABELS), also_any=COLONS, within=0),
    "cn_address_after_label_space": dict(any=words(CN_ADDRESS_LABELS), within=0),
    "cn_address": dict(any=words(PROVINCES) + words(CITIES), within=0),
    "cn_address_chain": dict(any=["镇", "乡", "街道"]),
    "cn_native_place": dict(any=["籍", "祖籍", "出生地", "户籍地", "老家"], within=0),
    "cn_place_in_brackets": dict(any=["（", "("]),
    "cn_address_after_verb": dict(any=["家住", "住在", "住于", "居住于", "居住在", "现居", "现住", "户籍地为", "住址为",
                                       "地址为", "来自", "停在"], within=0),
    "cn_street_address": dict(any=["路", "街", "大道", "巷", "胡同"], digits=1, within=17),
    "en_address_after_label": dict(any=starts("address", "addr", "residence", "home", "mailing", "street"), also_any=COLONS, within=0),
    "en_street_address": dict(any=whole(*EN_STREET_SUFFIX[3:-1].split("|")), exact_case=True, digits=1, within=110),
    "en_street_address_any_case": dict(any=whole(*EN_STREET_SUFFIX_ANY_CASE[3:-1].split("|")), digits=2, within=90),
    "postcode_after_label": dict(any=["邮编", "邮政编码"] + starts("post", "zip"), within=0),
    "cn_facility_short": dict(any=["一院", "二院", "三院", "四院", "五院", "六院", "七院", "八院", "九院", "附院", "人医", "中医"],
                              within=7),
    "cn_facility": dict(any=["医院", "卫生院", "诊所", "门诊部", "中心", "卫生服务站", "保健院", "疗养院", "血站", "卫生室",
                             "医务室", "卫生所", "防治院", "防治所"], within=24),
    "en_facility": dict(any=starts("Hospital", "Clinic", "Medical", "Health", "Infirmary", "Cancer", "Surgery",
                                   "Rehabilitation", "Nursing", "Hospice"), exact_case=True, within=130),
    "en_facility_initials_named": dict(any=whole("outpatient", "clinic", "hospital", "medical", "emergency", "urgent", "campus", "ed", "er")),
    "en_facility_initials_at": dict(any=whole("at", "to", "from"), within=0),
    "en_facility_initials_moved": dict(any=whole("at", "to", "from")),
    "en_facility_short": dict(any=whole("gen", "general", "regional", "memorial") + ["'s", "’s"], within=40),
    "en_facility_of": dict(any=starts("Hospital", "Clinic", "Infirmary"), exact_case=True, within=0),
    "cn_organization": dict(any=["公司", "集团", "大学", "学院", "研究所", "研究院", "银行", "基金会", "事务所", "工厂",
                                 "制药厂", "药业", "中学", "小学", "幼儿园", "学校", "办事处", "派出所", "委员会", "政府",
                                 "卫健委", "中心", "局"]),
    "en_organization": dict(any=whole("Inc", "Ltd", "LLC", "LLP", "Corp", "Co", "GmbH", "PLC", "plc", "AG", "SA", "Limited",
                                      "Corporation", "Company", "Insurance", "Bank", "Foundation")
                            + starts("Pharmaceutical"), exact_case=True, within=140),
    "en_university": dict(any=starts("University", "College", "Institute"), exact_case=True, within=95),
    "device_after_label": dict(any=["设备号", "设备编号", "设备序列号", "序列号", "仪器编号", "仪器序列号", "植入物编号",
                                    "起搏器序列号"] + starts("serial", "s/n", "sn", "device", "udi", "imei", "implant",
                                                        "asset"), digits=1, within=0),
    "license_after_label": dict(any=["执业证", "资格证", "证书编码", "证书编号", "医师资格证书编号", "执业医师编号", "工号"] + starts(
        "lic", "npi", "dea", "driver", "registration", "gmc", "provider"), digits=1, within=0),
    "account_after_label": dict(any=["微信", "qq", "账号", "帐号", "用户名", "银行卡号", "医保账号"] + starts(
        "wechat", "username", "user", "login", "account", "acct", "bank", "iban"), within=0),
    "secret_after_label": dict(any=["密码", "口令", "密钥"] + starts(
        "pass", "pwd", "pin", "token", "access", "auth", "api", "secret", "client", "private"), also_any=COLONS + ["="], within=0),
    "secret_key_shapes": dict(any=starts("akia", "gh", "github_pat_", "xox", "aiza", "sk-", "eyj") + ["-----begin"], within=0),
    "secret_bearer": dict(any=starts("bearer"), within=0),
}


def with_prefilters(items):
    assert set(PREFILTERS) == {item["id"] for item in items}, "every rule needs a prefilter entry"
    for item in items:
        entry = PREFILTERS[item["id"]]
        prefilter = {}
        if entry.get("any"):
            prefilter["any"] = sorted(set(entry["any"]))
        if entry.get("also_any"):
            prefilter["also_any"] = sorted(set(entry["also_any"]))
        if entry.get("digits"):
            prefilter["digits"] = entry["digits"]
        if entry.get("digit_pair"):
            prefilter["digit_pair"] = list(entry["digit_pair"])
        if entry.get("within") is not None:
            prefilter["within"] = entry["within"]
        if entry.get("digit_window"):
            prefilter["digit_window"] = list(entry["digit_window"])
        if entry.get("char_window"):
            prefilter["char_window"] = list(entry["char_window"])
        if entry.get("exact_case"):
            prefilter["exact_case"] = True
        if prefilter:
            item["prefilter"] = prefilter
    return items


def rules():
    out = []
    add = out.append

    # ---- names -------------------------------------------------------------------------------
    add(rule("cn_provider_after_label", "PROVIDER", 4, 0.93,
             r"(?:" + CN_PROVIDER_LABELS + r")(?:姓名|签名|签字)?" + COLON + CN_NAME_COLON, 1, "cn_person_name"))
    add(rule("cn_provider_after_title", "PROVIDER", 4, 0.85,
             r"(?:" + CN_PROVIDER_BARE_LABELS + r")\s{0,2}" + CN_NAME_BARE, 1, "cn_person_name"))
    add(rule("cn_name_after_label", "PERSON", 5, 0.93,
             r"(?:" + CN_PERSON_LABELS + r")" + COLON + CN_NAME_COLON, 1, "cn_person_name"))
    add(rule("cn_name_after_bare_label", "PERSON", 5, 0.85,
             r"(?:" + CN_PERSON_BARE_LABELS + r")\s{0,2}" + CN_NAME_BARE, 1, "cn_person_name"))
    add(rule("cn_provider_surname_title", "PROVIDER", 4, 0.8,
             r"(?:(?<![\p{sc:Han}])|(?<=[的告知请找由和与及、科据给向被让叫问挂跟嘱约])|(?<=值班|当班|夜班|白班|交班|接班|报告|通知|联系|呼叫|汇报|转告|询问|邀请|请示))(" + SURNAME + r")"
             r"(?=副?(?:主任医师|主任|院长|医生|医师|大夫|护士长|护士|专家|教授))", 1))
    # A clinician's surname alone after a role ("申请医生：闵", "交接医生柴", "记录：小何"), where the
    # Chinese text ends after it.
    add(rule("cn_provider_surname_after_label", "PROVIDER", 4, 0.8,
             r"(?:" + CN_PROVIDER_LABELS + r"|" + CN_PROVIDER_MORE_LABELS + r")(?:" + COLON + r"|[ \t]{0,3})((?:[老小](?=" + SURNAME_PLAIN
             + r"))?" + SURNAME_PLAIN + r")(?![\p{sc:Han}])", 1))
    # More roles before a name after a colon, and any role before a name set off by spaces
    # ("医师 冼颖   上级医师 梁国栋", "药剂：黄莺", "接班：卓玛").
    add(rule("cn_provider_after_more_labels", "PROVIDER", 4, 0.9,
             r"(?:" + CN_PROVIDER_MORE_LABELS + r")" + COLON + CN_NAME_COLON, 1, "cn_person_name"))
    add(rule("cn_provider_after_label_space", "PROVIDER", 4, 0.85,
             r"(?:" + CN_PROVIDER_LABELS + r"|" + CN_PROVIDER_MORE_LABELS + r")[ \t]{1,3}((?:" + CN_COMPOUND + r"|" + SURNAME
             + r")\p{sc:Han}{1,2})(?=\s|$|[，,。；;、（(）)])", 1, "cn_person_name"))
    # Names as notes and chats write them: 老/小 before a surname ("老张（张德福）", "小邹：", "22床老陈家属"),
    # 阿 before a given character ("阿强（南宁）"), a surname before a kin word ("焦阿姨", "石叔").
    add(rule("cn_person_familiar", "PERSON", 4, 0.8,
             CN_FAMILIAR_BEFORE + r"((?!" + CN_FAMILIAR_WORDS + r")[老小]" + SURNAME_PLAIN
             + r"|阿(?![姨婆公爸妈哥姐伯叔婶嫂舅爷奶司莫托尔奇普卡昔替米达法胶仑片斯拉奴])\p{sc:Han})" + CN_FAMILIAR_END, 1))
    add(rule("cn_person_surname_kin", "PERSON", 4, 0.8,
             r"(?:(?<![\p{sc:Han}])|(?<=[的告知请找由和与及、叫问给让被跟伴姆是个位那这]))(" + SURNAME_PLAIN + r")"
             r"(?=" + CN_KIN_AFTER_SURNAME + r")", 1))
    add(rule("cn_person_after_kin", "PERSON", 4, 0.8,
             r"(?:" + CN_KIN_BEFORE_GIVEN + r")[ ]?((?![" + CN_NOT_GIVEN_START + r"])\p{sc:Han}{2,3}?)" + CN_FAMILIAR_END, 1))
    add(rule("cn_name_after_role", "PERSON", 4, 0.8,
             r"(?:" + CN_ROLE_NOUNS + r")\s{0,2}" + CN_NAME_BARE, 1, "cn_person_name"))
    # Chat speakers and forum handles: the whole handle names its writer.
    add(rule("chat_speaker", "PERSON", 4, 0.8,
             # a branch-reset group: either form's handle is group 1
             r"(?m)^[ \t]{0,2}(?|(?:" + CHAT_FULL_TIME + r")[ \t]{1,2}(?!(?:" + CHAT_LABEL_WORDS + r")[ \t]?[:：])"
             r"(?![^\s:：]{0,12}(?:查房|记录|病程|会诊|手术|医嘱|护理|交班|接班|讨论|小结|评估|意见|告知|谈话|随访|复查))(" + CHAT_HANDLE_ANY + r")"
             # after a time stamp, a surname with the title colleagues call someone by ("07:44 晏主任：")
             r"|(?:" + CHAT_TIME + r")[ \t]{1,2}(" + SURNAME + r"(?:主任|医生|医师|护士长|护士|老师|教授|大夫|院长))"
             r"|(?:" + CHAT_TIME + r"[ \t]{1,2})?(" + CHAT_HANDLE_JOINED + r"|[^\s:：]{0,10}?" + CHAT_EMOJI + r"{1,3}))[ \t]?[:：]",
             1))
    add(rule("chat_handle_mention", "PERSON", 4, 0.8,
             r"(?<![A-Za-z0-9._%+\-])(?:@|(?:楼主|作者|发帖人|回帖人|昵称|网名|群主)(?:[:：][ \t]{0,2}|[ \t]{1,2})|(?:回复|[0-9]{1,3}楼)[ \t]{1,2}(?=[^\s:：]{1,16}[:：]))"
             r"(?!所有人|全体成员|all\b)([^\s@:：，,。；;|！!？?、（）()]{2,16})", 1))
    # Ward lists and handovers: the name after a bed number, the surname alone too ("3床 杭 术后").
    add(rule("cn_person_after_bed", "PERSON", 4, 0.85,
             CN_BED + r"[ \t]{0,2}(?:新入[ \t]{1,2}|新收[ \t]{1,2})?((?!空床|加床|" + factored_by_range(CLINICAL_AFTER_PATIENT)
             + r")(?:[老小](?=" + SURNAME_PLAIN + r"))?(?:" + CN_COMPOUND + r"\p{sc:Han}{1,2}?|" + SURNAME + r"\p{sc:Han}{0,2}?))"
             r"(?=[ \t]|$|[，,（(：:、]|男|女|家属|[0-9])", 1))
    # A table cell that holds a name and nothing else ("| 2 | 冼金花 | 1201836 |", "5\t鲜于清\t…").
    add(rule("cn_name_table_cell", "PERSON", 4, 0.8,
             r"(?m)(?:(?<=[|\t])[ ]{0,3}(?=" + CN_CELL_NAME + r"[ ]{0,3}(?:[|\t]|$))|^[ ]{0,3}(?=" + CN_CELL_NAME + r"[ ]{0,3}[|\t]))("
             + CN_CELL_NAME + r")", 1, "cn_person_name"))
    # Tibetan names of two syllables, and transliterated names joined by a middle dot, before what
    # ends a name in running text too ("农民买合木提·艾力患鹿角形肾结石"), after what may stand before
    # one ("护士努尔古丽·吐尔逊", not "士努尔古丽").
    add(rule("cn_tibetan_name", "PERSON", 4, 0.85,
             r"(?:(?<![\p{sc:Han}])|(?<=[的叫和与及、者妇儿生士给找让跟由]))((?:" + TIBETAN_SYLLABLES + r"){2})(?=[^\p{sc:Han}]|$|" + CN_FAMILIAR_END[3:]))
    add(rule("cn_transliterated_name", "PERSON", 4, 0.85,
             r"(?:(?<![\p{sc:Han}·])|(?<=[的叫和与及、者妇儿生士给找让跟由民长师友员手了是有从向对请称名为见到人]))"
             r"(" + CN_TRANSLIT_RUN + r"{2,6}(?:·" + CN_TRANSLIT_RUN + r"{1,8}){1,2})(?!·)"
             r"(?=[^\p{sc:Han}]|$|患|等|表示|告诉|介绍|回忆|笑|" + CN_FAMILIAR_END[len(r"(?=[^\p{sc:Han}]|$|"):], 1))
    add(rule("en_provider_title", "PROVIDER", 4, 0.9,
             r"(?<![A-Za-z])(?:Dr|Prof|Doctor|Professor)\.?\s{1,2}" + EN_NAME_SINGLE_OK, 1))
    add(rule("en_provider_after_label", "PROVIDER", 4, 0.9,
             r"(?<![A-Za-z])(?i:" + EN_PROVIDER_LABELS + r")\s{0,2}[:：]\s{0,3}(?:(?:Dr|Prof)\.?\s{1,2})?" + EN_NAME_SINGLE_OK, 1))
    add(rule("en_provider_signed_by", "PROVIDER", 4, 0.88,
             r"(?<![A-Za-z])(?i:(?:electronically\s+)?signed|seen|reviewed|dictated|examined|performed|verified|"
             r"referred|evaluated|attended)\s(?i:by)\s{1,2}(?:(?:Dr|Prof)\.?\s{1,2})?" + EN_NAME_SINGLE_OK, 1))
    add(rule("en_provider_credentials", "PROVIDER", 4, 0.9,
             r"(?<![\p{L}])(" + EN_WORD + EN_INITIAL + r"?(?:[ ]{1,2}" + EN_WORD + r"){1,2}),?[ ]{1,2}"
             r"(?:MD|M\.D\.|DO|D\.O\.|RN|NP|PA-C|PhD|MBBS|FACS|FRCS|DDS|PharmD)\b", 1))
    add(rule("en_name_after_label", "PERSON", 5, 0.92,
             r"(?<![A-Za-z])(?i:" + EN_PERSON_LABELS + r")\s{0,2}[:：]\s{0,3}(?:(?:Mr|Mrs|Ms|Miss|Mx)\.?\s{1,2})?"
             + EN_NAME_SINGLE_OK, 1))
    add(rule("en_name_after_bare_label", "PERSON", 5, 0.85,
             r"(?<![A-Za-z])(?:[Pp]atient|[Pp]t\.?|[Cc]lient|[Ss]ubject)[ ]{1,2}" + EN_NAME, 1))
    add(rule("en_name_title", "PERSON", 5, 0.88,
             r"(?<![A-Za-z])(?:Mr|Mrs|Ms|Miss|Mx|Master)\.?\s{1,2}" + EN_NAME_SINGLE_OK, 1))
    add(rule("en_name_salutation", "PERSON", 4, 0.8,
             r"(?<![A-Za-z])(?:Dear|Re:|RE:|Regarding)\s{1,2}(?:(?:Mr|Mrs|Ms|Miss|Mx)\.?\s{1,2})?" + EN_NAME, 1))

    # A capitalised word after a lower-case word or a comma, that the lexicon holds only as a proper
    # noun naming someone or somewhere ("Neighbours said Ahmed had called", "from Funafuti."); an
    # eponym before its disease, sign or instrument, or a scale before its score ("Morse 45"), is
    # no one. Below every other finding: a longer one that holds the word ("Jones ward") wins.
    add(rule("en_proper_name_in_text", "PERSON", 2, 0.7,
             r"(?<=[a-z,;] )([A-Z][a-z]{2,20}+)(?![a-z'’\-])(?![ ]{1,2}[0-9])(?![ ]{1,2}(?i:disease|syndrome|sign|test|reflex|tendon|palsy|"
             r"criteria|score|scale|classification|procedure|maneuver|manoeuvre|repair|fracture|clamp|clamps|forceps|"
             r"retractor|retractors|scissors|stitch|suture|drain|tube|catheter|incision|position|cyst|gland|duct|"
             r"node|nodes|stain|solution|ointment|tape|dressing|catheterization|grade|stage|type|criteria|dystrophy|respiration|"
             r"approach|cells|entry|bundle|mattress|frame|lymphoma|procedure|rules?|formula|coma|phenomenon|contracture)\b)", 1, "en_proper_name"))
    add(rule("en_person_after_relation", "PERSON", 5, 0.8,
             EN_RELATION + r"(" + EN_LOOSE_WORD + r")(?![\p{L}'’\-])", 1, "en_uncommon_name"))
    add(rule("en_person_after_relation_full", "PERSON", 5, 0.8,
             EN_RELATION + r"(" + EN_LOOSE_WORD + r"[ ]{1,2}" + EN_LOOSE_WORD + r")(?![\p{L}'’\-])", 1, "en_uncommon_name"))
    add(rule("en_person_after_contact_word", "PERSON", 5, 0.8,
             EN_CONTACT + r"(" + EN_LOOSE_WORD + r")(?![\p{L}'’\-])", 1, "en_uncommon_name"))
    add(rule("en_provider_title_any_case", "PROVIDER", 4, 0.8,
             EN_TITLE_ANY_CASE + r"(" + EN_LOOSE_WORD + r")(?![\p{L}'’\-])", 1, "en_title_surname"))
    add(rule("en_provider_title_any_case_full", "PROVIDER", 4, 0.8,
             EN_TITLE_ANY_CASE + r"(" + EN_LOOSE_WORD + r"[ ]{1,2}" + EN_LOOSE_WORD + r")(?![\p{L}'’\-])", 1,
             "en_title_surname"))

    # Names found by where notes put them, in any case: before an age and sex ("maribel ocampo-reyes
    # 67F", "will summers 23m"), as a chat's speaker before a time ("Becca 13:02:"), in a signature
    # line before credentials ("-- k. mcelhinney rn", "Nkechi Oduya, PMHNP"), after a relation word
    # with a capital or in quotes ("girlfriend Page", 'DAUGHTER "MILA"'). Validator en_name_words:
    # no word is one the lexicon holds only in lower case, none is a function word or abbreviation.
    name_word = r"\p{L}(?:[\p{L}'’]|-(?=\p{L})){0,24}+"
    not_credential = r"(?!(?i:" + EN_CREDENTIALS + r")(?![\p{L}\-]))"
    add(rule("en_person_before_age_sex", "PERSON", 4, 0.8,
             # Where notes put such a line: at its start, after a short label or dash ("pt: ", "situation - ").
             r"(?m)^[ \t]*(?:[\p{L}/]{1,12}[ ]?[:\-–][ ]{1,2}|(?i:pt|patient)[ ]{1,2})?"
             r"((?:(?!" + EN_NOT_NAME_WORDS + r")" + name_word + r"\.?[ ]{1,2}){0,2}(?!" + EN_NOT_NAME_WORDS + r")"
             + name_word + r")(?=,?[ ]{1,2}\d{1,3}[ ]?(?:y/?o|yo|y\.o\.|yrs?|years?[ \-]old|-year-old)?[ ]?"
             r"(?:[MFmf]|male|female|man|woman|boy|girl)(?![\p{L}\d]))", 1, "en_name_words"))
    add(rule("en_chat_speaker", "PERSON", 4, 0.85,
             r"(?m)^[ \t]*(?:\[[^\]\n]{1,24}\][ \t]*)?(\p{Lu}\p{Ll}[\p{L}'’\-]{0,20}+(?:[ ]\p{Lu}\p{Ll}[\p{L}'’\-]{0,20}+)?)"
             r"[ \t]{1,3}\(?(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?(?:[ ]?[AaPp]\.?[Mm]\.?)?\)?[ \t]*[:：]", 1, "en_name_words"))
    add(rule("en_chat_speaker_after_time", "PERSON", 4, 0.85,
             r"(?m)^[ \t]*\[?(?:[01]?\d|2[0-3]):[0-5]\d(?::[0-5]\d)?(?:[ ]?[AaPp]\.?[Mm]\.?)?\]?[ \t]{1,3}"
             r"(\p{Lu}\p{Ll}[\p{L}'’\-]{0,20}+(?:[ ]\p{Lu}\p{Ll}[\p{L}'’\-]{0,20}+)?)[ \t]*[:：]", 1, "en_name_words"))
    add(rule("en_signature_credentials", "PROVIDER", 4, 0.85,
             r"(?m)^[ \t]*(?:-{1,2}|[–—]{1,2}|~)?[ \t]*((?:\p{L}\.[ ]?)?(?:" + not_credential + name_word + r"\.?[ ]{1,2}){0,2}"
             + not_credential + name_word + r"),?"
             r"[ ]{1,2}(?i:" + EN_CREDENTIALS + r")(?:[ ]?[,/][ ]?(?i:" + EN_CREDENTIALS + r")|[ ](?i:" + EN_CREDENTIALS + r"))*[ \t]*$",
             1, "en_name_words"))
    # Initials signing a line or a sentence ("- SKB", "... div bid. -Ng"), when no abbreviation.
    add(rule("en_signature_initials", "PROVIDER", 3, 0.7,
             r"(?m)(?:^[ \t]*(?:-{1,2}|[–—])[ ]?(?=\p{Lu}{2,3}[ \t]*$)|(?<=[.;)!?\]\"] )(?:-{1,2}|[–—])[ ]?)"
             r"(\p{Lu}{2,3}|\p{Lu}\p{Ll}{1,11})[ \t]*$", 1, "en_uncommon_word"))
    add(rule("en_person_after_relation_capitalised", "PERSON", 5, 0.8,
             EN_RELATION + r"[(\"“]?(\p{Lu}\p{Ll}[\p{L}'’\-]{0,20}+(?:[ ]\p{Lu}\p{Ll}[\p{L}'’\-]{0,20}+)?)(?![\p{L}'’])", 1,
             "en_name_words"))
    add(rule("en_person_after_relation_quoted", "PERSON", 5, 0.8,
             EN_RELATION + r"[\"“]([\p{L}][\p{L}'’\-]{1,20})[\"”]", 1, "en_name_words"))
    # A list's "SURNAME, Given" or "Surname, Given" ("PRICE, Dawn Elizabeth", "Naidoo, Kamini",
    # "PAGE, Hope M"): two names around a comma, neither a word the lexicon holds only in lower case.
    add(rule("en_surname_comma_given", "PERSON", 4, 0.8,
             r"((?:\p{Lu}(?<![\p{L}'’\-]\p{Lu})\p{Lu}+(?:['’\-]\p{Lu}{2,})?|\p{Lu}(?<![\p{L}'’\-]\p{Lu})\p{Ll}+(?:['’\-]\p{Lu}\p{Ll}+)?),[ ]{1,2}"
             r"\p{Lu}\p{Ll}+(?:-\p{Lu}?\p{Ll}+)?(?:[ ]\p{Lu}\p{Ll}+)?(?:[ ]\p{Lu}(?:\.|(?![\p{L}'’])))?)(?![\p{L}'’])", 1,
             "en_list_name"))
    # A surname with its particles after a title in any case ("dr. van der Berg", "DR DE LA CRUZ").
    add(rule("en_provider_title_particles", "PROVIDER", 4, 0.8,
             EN_TITLE_ANY_CASE + r"((?i:van|von|de|der|den|del|della|la|le|du|di|da|dos|das|ter|ten|al|el|bin|ibn)"
             r"(?:[ ](?i:der|den|la|le|los|las|de))?[ ]" + EN_LOOSE_WORD + r")(?![\p{L}'’\-])", 1, "en_name_words"))
    # A nurse's or doctor's first name after the credential ("per charge rn tamsin.", "RN Kai."),
    # where nothing else follows in the clause, or before it after "to" or "with" ("report to fern rn").
    add(rule("en_provider_after_credential", "PROVIDER", 4, 0.75,
             r"(?<![\p{L}])(?i:rn|lpn|lvn|cna|np|md|charge[ ]nurse)[ ]{1,2}(" + EN_LOOSE_WORD + r")(?=[ ]?(?:[.,;)]|$))", 1,
             "en_name_words"))
    add(rule("en_provider_before_credential", "PROVIDER", 4, 0.75,
             r"(?<![\p{L}])(?i:to|with|w/|per|from)[ ]{1,2}(" + EN_LOOSE_WORD + r")[ ](?i:rn|lpn|lvn|cna|np|md)(?![\p{L}])", 1,
             "en_name_words"))
    # A town written in lower case after a word of place ("on the way from worcester", "near
    # florence", "lives in springfield"): a proper noun of the lexicon that is no ordinary word.
    add(rule("en_place_lower_after_preposition", "ADDRESS", 3, 0.7,
             r"(?<![\p{L}])(?:in|from|near|to|outside|around|towards?)[ ]{1,2}(\p{Ll}[\p{Ll}'’\-]{3,24}+)(?![\p{L}'’\-])", 1,
             "en_proper_name"))
    # Wards by number or wing ("Ward 7B", "4 West", "6 Tower", "Keats Ward").
    add(rule("en_ward_by_number", "FACILITY", 3, 0.75,
             r"(?<![\p{L}\d])((?:Ward|WARD)[ ]\d{1,2}[A-Z]?|\d{1,2}[ ](?:North|South|East|West|Tower|NORTH|SOUTH|EAST|WEST|TOWER)"
             r"|\p{Lu}\p{Ll}{2,20}[ ]Ward)(?![\p{L}\d])(?![ ]{1,2}" + EN_STREET_SUFFIX + r"\b)", 1))
    # A name with its nickname in quotes between given name and surname ('Tyrone "Ty" Beauchamp').
    add(rule("en_name_with_nickname", "PERSON", 4, 0.85,
             r"(?<![\p{L}'’\-])(\p{L}[\p{L}'’\-]{1,24}+[ ]\"[\p{L}'’\-]{2,20}\"[ ]\p{L}[\p{L}'’\-]{1,24}+)(?![\p{L}'’\-])", 1,
             "en_name_words"))
    # A first name alone before what people say or do in notes ("Ned reports", "hope states pt not
    # herself", "per dawn ok to give info", "sister hope visiting"): a word the lexicon holds as a
    # name, even when it is also an ordinary word, at a sentence's start or after a relation word.
    speech = (r"(?:reports?|reported|states?|stated|says|said|denies|denied|asks?|asked|asking|agrees?|agreed|declines?|"
              r"declined|feels|felt|wants|wanted|endorses|endorsed|complains|complained|verbali[sz]ed|understands|"
              r"requests?|requested|updated|aware|visiting|present|ok|okay|called|calling)\b")
    add(rule("en_first_name_before_speech", "PERSON", 4, 0.75,
             r"(?m)(?:^[ \t]*|(?<=[.!?;] )|(?<=[.!?;]  ))(\p{L}\p{Ll}{1,20}+)(?=[ ]" + speech + r")", 1, "en_name_words"))
    add(rule("en_person_after_relation_before_speech", "PERSON", 5, 0.8,
             EN_RELATION + r"(\p{Ll}{2,20}+)(?=[ ]" + speech + r")", 1, "en_name_words"))
    # Two or three capitalised words none of which is ordinary English: a name whatever stands
    # around it ("mom (Renata Nowak) shares custody"). Below the other findings.
    add(rule("en_uncommon_name_pair", "PERSON", 3, 0.7,
             r"(\p{Lu}(?<![\p{L}'’\-.]\p{Lu})\p{Ll}+(?:['’\-]\p{Lu}?\p{Ll}+)?(?:[ ]\p{Lu}\p{Ll}+(?:['’\-]\p{Lu}?\p{Ll}+)?){1,2})(?![\p{L}'’])",
             1, "en_uncommon_names"))

    # ---- record numbers ------------------------------------------------------------------------
    add(rule("cn_record_number_after_label", "PATIENT_ID", 5, 0.95,
             r"(?:" + CN_RECORD_LABELS + r")" + SEP + LABELLED_ID, 1))
    add(rule("en_record_number_after_label", "PATIENT_ID", 5, 0.95,
             r"(?<![A-Za-z])(?i:MRN|M\.R\.N\.|medical\s+record(?:\s+(?:number|no\.?|#))?|patient\s*id|patient\s+number|"
             r"patient\s+no\.?|hospital\s+(?:number|no\.?)|accession(?:\s+(?:number|no\.?))?|acc\.?\s?#|specimen\s+(?:id|number|no\.?)|"
             r"sample\s+(?:id|number)|csn|encounter\s+(?:id|number|no\.?)|visit\s+(?:id|number)|case\s+(?:number|no\.?|id)|"
             r"chart\s+(?:number|no\.?)|admission\s+(?:number|no\.?)|subject\s+id|study\s+id|record\s+(?:number|no\.?)|"
             r"health\s+record\s+number|hrn|urn|nhs\s+(?:number|no\.?)|barcode|lab\s+(?:id|number|no\.?))"
             + SEP_EN + LABELLED_ID, 1))

    # Short labels ("MR#", "pt #", "unit no") stand for other things too ("MR #2" grades a valve), so
    # they only count before a number or a record-like code of four characters or more.
    add(rule("en_record_number_after_short_label", "PATIENT_ID", 5, 0.93,
             r"(?<![A-Za-z])(?i:MR|pt|hosp|unit)(?=\.?\s?(?i:#|no\.?\s|number))" + SEP_EN
             + r"(?=[A-Za-z0-9\-]{4})" + LABELLED_ID, 1))

    # Labels that also name other things ("case 2", "study arm") count before a value of four
    # characters with three digits at least: "subject 12-0047", "ref # TDS-261023-0419".
    add(rule("en_record_number_after_soft_label", "PATIENT_ID", 5, 0.9,
             r"(?<![A-Za-z])(?i:subject|participant|screening|ref(?:erence)?|confirmation|claim|case|chart|kit|order|"
             r"run|rx|study|event\s+id|encounter|specimen|accession|sample|requisition|tracking|ip\s+no)(?![A-Za-z])"
             + SEP_EN + r"(?=[A-Za-z0-9\-/]{4})(?=(?:[A-Za-z\-/]*\d){3})" + LABELLED_ID, 1))
    # Codes shaped like record numbers wherever they stand: letters, a hyphen and digits, five
    # digits at least ("S26-14702", "BR-204-0017", "IL-ABE-26-0099731"), or letters glued to six
    # digits or more ("H48291037-01"); test names and grades hold fewer ("ICD-10", "PHQ-9").
    add(rule("record_code_shape", "PATIENT_ID", 3, 0.75,
             r"(?<![\p{L}\d\-/#.])(\p{Lu}{1,5}\d{0,4}-(?:\p{Lu}{1,5}-)?\d{2,}(?:-\d{2,}){0,3}|\p{Lu}{1,3}\d{6,}(?:-\d{1,4})?)"
             r"(?![\p{L}\d\-/])", 1, "record_code"))
    add(rule("record_number_after_hash", "PATIENT_ID", 3, 0.75,
             r"(?<![\p{L}\d#])#[ ]?(\d{5,}|\d{3,}-\d{3,})(?![\d\-])", 1))

    # ---- government identifiers, passports -----------------------------------------------------
    add(rule("cn_citizen_id", "GOVERNMENT_ID", 5, 0.99,
             r"(?<![\dA-Za-z])([1-8]\d{5}(?:18|19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx])(?![\dA-Za-z])",
             1, "cn_id"))
    add(rule("cn_id_after_label", "GOVERNMENT_ID", 5, 0.95,
             r"(?:身份证号码|身份证号|身份证|公民身份号码|证件号码|证件号|居民身份证|(?i:national\s+id|citizen\s+id|id\s+card(?:\s+(?:number|no\.?))?|"
             r"resident\s+id))" + SEP_EN + r"(?<![\dA-Za-z])(\d{15}|\d{17}[\dXx]|\d{6}[\s\-]\d{8}[\s\-]\d{3}[\dXx])(?![\dA-Za-z])", 1))
    add(rule("us_ssn", "GOVERNMENT_ID", 5, 0.9,
             r"(?<![\d\-])(?!000|666|9\d\d)\d{3}-(?!00)\d{2}-(?!0000)\d{4}(?![\d\-])"))
    add(rule("ssn_after_label", "GOVERNMENT_ID", 5, 0.95,
             r"(?<![A-Za-z])(?i:ssn|social\s+security(?:\s+(?:number|no\.?))?|medicare\s+(?:number|no\.?)|medicaid\s+(?:id|number))"
             + SEP_EN + r"(\d{3}[\s\-]?\d{2}[\s\-]?\d{4}|(?=[A-Za-z]{0,3}\d)[A-Za-z0-9]{8,12})(?![A-Za-z0-9])", 1))
    # Health and national numbers after their labels, in the shapes each country writes them
    # ("Medicare: 2951 48773 1", "DVA Gold Card: VX 204881", "RAMQ ARSB 7209 1512", "PPS No. 8812345TA",
    # "NHI ZKH4481", "OHIP 4412-887-213-KT"): letters, then digit groups, four digits at least.
    add(rule("health_number_after_label", "GOVERNMENT_ID", 5, 0.9,
             r"(?<![A-Za-z])(?i:medicare|medicaid|dva(?:\s+gold)?(?:\s+card)?|ramq|ohip|hcn|health\s+card|nhi|pps|chi|nhs|ihi|"
             r"aadhaar|uhid|urn?|health\s+(?:insurance\s+)?(?:number|no\.?)|insurance\s+number|sin|nric|hkid)(?![A-Za-z])"
             + SEP_EN + r"(?=(?:[A-Za-z]{1,4}[ \-]?)?(?:\d[ \-/]?){4})((?:[A-Za-z]{1,4}[ \-]?)?\d[\dA-Za-z]{0,7}(?:[ \-/]\d[\dA-Za-z]{0,7}){0,3}"
             r"(?:[ \-]?[A-Za-z]{1,2}(?![A-Za-z]))?)(?![A-Za-z0-9])", 1))
    add(rule("passport_after_label", "PASSPORT", 5, 0.95,
             r"(?:护照号码|护照号|护照|(?i:passport)(?:\s?(?i:no\.?|number|#))?)" + SEP_EN +
             r"(?<![A-Za-z0-9])([A-Za-z]{1,2}\d{6,9}|\d{8,9})(?![A-Za-z0-9])", 1))
    add(rule("cn_passport_shape", "PASSPORT", 5, 0.8,
             r"(?<![A-Za-z0-9])(?:E[A-HJ-NP-Z0-9]\d{7}|G\d{8})(?![A-Za-z0-9])"))
    add(rule("travel_permit_after_label", "PASSPORT", 5, 0.95,
             r"(?:港澳居民来往内地通行证|台湾居民来往大陆通行证|往来港澳通行证|往来台湾通行证|港澳通行证|回乡证|台胞证|通行证|"
             r"(?i:mainland\s+travel\s+permit|home\s+return\s+permit|travel\s+permit|exit-entry\s+permit))(?:号码|号|(?i:\s?no\.?|\s?number))?"
             + SEP_EN + r"(?<![A-Za-z0-9])([A-Za-z]{0,2}\d{7,10}(?:\(\d\))?)(?![A-Za-z0-9])", 1))
    add(rule("travel_permit_shape", "PASSPORT", 5, 0.8,
             r"(?<![A-Za-z0-9])(?:[HM]\d{8}(?:\d{2})?|C[A-HJ-NP-Z]\d{7})(?![A-Za-z0-9])"))

    add(rule("social_security_after_label", "GOVERNMENT_ID", 5, 0.95,
             r"(?:" + CN_SOCIAL_SECURITY_LABELS + r")" + SEP + INSURANCE_ID, 1))
    add(rule("insurance_number_after_label", "ACCOUNT", 5, 0.93,
             r"(?:" + CN_INSURANCE_LABELS + r"|医保(?=\s{0,3}[:：]?\s{0,3}[A-Za-z]{0,3}\d{6})|(?<![A-Za-z])(?i:" + EN_INSURANCE_LABELS + r")\s{0,2}(?i:id|no\.?|number|num\.?|#))"
             + SEP_EN + INSURANCE_ID, 1))

    # ---- payment cards, vehicles ---------------------------------------------------------------
    # Below the labelled rules: a labelled licence or record number that happens to pass the Luhn
    # check keeps its label's type. Cards and plates are critical so that they win, whole, over a
    # phone or ID shape, or a model span, on some of their characters.
    add(rule("payment_card", "ACCOUNT", 5, 0.85,
             r"(?<!\d)(?<!\d[\-.,/])(\d{13,19}|\d{4}(?:([ \-])\d{4})(?:\2\d{4}){1,2}(?:\2\d{1,3})?|\d{4}([ \-])\d{6}\3\d{4,5})"
             r"(?!\d|[.,/\-]\d)", 1, "luhn"))
    add(rule("cn_license_plate", "LICENSE", 5, 0.88,
             r"(?<![A-Za-z0-9])[" + PLATE_PROVINCES + r"]" + PLATE_BODY))
    add(rule("plate_after_label", "LICENSE", 5, 0.92,
             r"(?:车牌号码|车牌号|车牌|车号)" + SEP + r"(\p{sc:Han}?" + PLATE_BODY + r")", 1))
    add(rule("en_plate_after_label", "LICENSE", 5, 0.9,
             r"(?<![A-Za-z])(?i:" + EN_PLATE_LABELS + r")(?![A-Za-z])" + SEP_EN + EN_PLATE, 1))

    # ---- phones --------------------------------------------------------------------------------
    add(rule("cn_mobile", "PHONE", 5, 0.95,
             r"(?<![\d+])(?:(?:\+|00)86[\s\-]?)?1[3-9]\d(?:[\s\-]?\d{4}){2}(?!\d)"))
    add(rule("cn_landline", "PHONE", 5, 0.9,
             r"(?<![\d\-])(?:(?:\+|00)86[\s\-]?)?(?:\(0\d{2,3}\)|（0\d{2,3}）|0\d{2,3})[\s\-]?[2-9]\d{2,3}[\s\-]?\d{4}(?:(?:[\-转]|\s{0,2}(?:转|分机|(?i:ext\.?))\s{0,2})\d{1,5})?(?![\d\-])"))
    # An extension alone ("分机 6238", "内线3127") reaches a person as a phone does.
    add(rule("cn_phone_extension", "PHONE", 4, 0.85,
             r"(?:分机号?|内线|短号)\s{0,2}[:：]?\s{0,2}(\d{3,6})(?![\d])", 1))
    add(rule("cn_service_number", "PHONE", 5, 0.85,
             r"(?<![\d\-])[48]00[\s\-]?\d{3}[\s\-]?\d{4}(?![\d\-])"))
    add(rule("international_phone", "PHONE", 5, 0.9,
             r"(?<![\w+])\+(?:[1-9]\d{0,2})[\s.\-]?(?:\(\d{1,4}\)[\s.\-]?)?\d{1,4}(?:[\s.\-]?\d{2,4}){1,4}(?![\d])"))
    # UK numbers written from the trunk 0 (with +44 they are international): five digits then six
    # (07431 827481, 01632 960 123), or a mobile as four, three, four (0743 182 7481). Shorter
    # trunk codes followed by [2-9] are in the landline shape above.
    add(rule("uk_phone", "PHONE", 5, 0.88,
             r"(?<![\d+\-])(?:0[1-9]\d{3}[\s\-]?\d{3}[\s\-]?\d{3}|07\d{2}[\s\-]?\d{3}[\s\-]?\d{4})(?![\d\-])"))
    add(rule("us_phone", "PHONE", 5, 0.88,
             r"(?<![\w\-])(?:1[\s.\-])?(?:\([2-9]\d{2}\)\s?|[2-9]\d{2}[\s.\-])[2-9]\d{2}[\s.\-]\d{4}(?:\s{0,2}(?i:x|ext\.?)\s{0,2}\d{1,5})?(?![\d\-])"))
    # Extensions, bleeps and pagers by themselves ("ext 2290", "bleep 3342", "x6612"); "x" alone
    # only before four digits or more, since "x3" counts times.
    add(rule("phone_extension_alone", "PHONE", 4, 0.8,
             r"(?<![\p{L}\d])(?|(?i:ext\.?|extension|bleep|pager|pgr|beeper|short\s+no\.?)[ ]?#?[ ]?(\d{3,6})|x(\d{4,6}))(?![\d/\-])", 1))
    add(rule("phone_after_label", "PHONE", 5, 0.9,
             r"(?:联系电话|电话号码|电话|手机号码|手机号|手机|座机|传真|固话|(?i:tel(?:ephone)?|phone|mobile|cell(?:\s?phone)?|fax|"
             r"contact\s+(?:number|no\.?|phone)|home\s+phone|work\s+phone))(?:号码|号)?" + SEP_EN +
             r"((?:\+|00)?\(?\d[\d\s\-()]{5,18}\d)(?![\d])", 1))

    # ---- masked values: a phone, an ID number or a name with some characters starred out still
    # points at one person (and the rest of it is theirs) ------------------------------------------
    add(rule("cn_masked_mobile", "PHONE", 5, 0.9, r"(?<![0-9])1[3-9][0-9][\*＊]{4}[0-9]{4}(?![0-9])"))
    add(rule("masked_id_number", "GOVERNMENT_ID", 5, 0.85,
             r"(?<![0-9A-Za-z*＊])[0-9]{3,6}[\*＊]{6,12}[0-9]{2,4}[0-9Xx]?(?![0-9A-Za-z*＊])"))
    add(rule("cn_masked_name", "PERSON", 4, 0.85,
             r"(?:(?<![\p{sc:Han}])|(?<=患者|病人|家属|姓名|[的叫是给和与及、]))(" + SURNAME + r"[\*＊]{1,2}(?:(?!您|先生|女士|同志|的)\p{sc:Han})?)(?![\*＊])", 1))
    # ---- e-mail, web, network -------------------------------------------------------------------
    add(rule("email", "EMAIL", 5, 0.97,
             r"(?<![A-Za-z0-9._%+\-])[A-Za-z0-9][A-Za-z0-9._%+\-]{0,63}@[A-Za-z0-9](?:[A-Za-z0-9\-]{0,62}[A-Za-z0-9])?"
             r"(?:\.[A-Za-z0-9](?:[A-Za-z0-9\-]{0,62}[A-Za-z0-9])?){0,8}\.[A-Za-z]{2,24}(?![A-Za-z0-9\-])"))
    add(rule("url", "URL", 3, 0.95,
             r"(?<![A-Za-z0-9])(?i:https?|ftp|sftp)://[^\s<>\"'，。；、）】》]{1,2000}(?<![.,;:!?)\]'\"])"))
    add(rule("url_www", "URL", 3, 0.9,
             r"(?<![A-Za-z0-9@./])(?i:www)\.[A-Za-z0-9\-]{1,63}(?:\.[A-Za-z0-9\-]{1,63}){1,6}(?:/[^\s<>\"'，。；、）】》]{0,2000})?(?<![.,;:!?)\]'\"])"))
    add(rule("ipv4", "IP_ADDRESS", 4, 0.9,
             r"(?<![\d.]|\d\.)(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?!\.?\d)", 1, "ipv4"))
    add(rule("ipv6", "IP_ADDRESS", 4, 0.9,
             r"(?i)(?<![0-9a-f:])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}:){1,7}:(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6})?"
             r"|::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4}){0,6}))(?:%[0-9a-z]{1,15})?(?![0-9a-f:])"))
    # Two rules for the two forms, so that each prefilter can ask for its own separators.
    add(rule("mac_address", "DEVICE_ID", 4, 0.9,
             r"(?i)(?<![0-9a-f:\-])[0-9a-f]{2}([:\-])(?:[0-9a-f]{2}\1){4}[0-9a-f]{2}(?![0-9a-f:\-])"))
    add(rule("mac_address_dotted", "DEVICE_ID", 4, 0.9,
             r"(?i)(?<![0-9a-f:\-])[0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4}(?![0-9a-f:\-])"))

    # ---- dates and ages ------------------------------------------------------------------------
    add(rule("date_iso", "DATE", 4, 0.95,
             r"(?<![\d.\-/])" + YYYY + r"([\-/.])" + MM + r"\1" + DD + r"(?![\d]|[\-/.]\d)" + TIME + r"(?![\d])"))
    add(rule("date_cn", "DATE", 4, 0.95,
             r"(?<!\d)" + YYYY + r"\s{0,2}年\s{0,2}" + MM + r"\s{0,2}月(?:\s{0,2}" + DD + r"\s{0,2}[日号])?" + CN_TIME))
    add(rule("date_cn_month_day", "DATE", 4, 0.85,
             r"(?<![\d年])(?:0?[1-9]|1[0-2])\s{0,2}月\s{0,2}" + DD + r"\s{0,2}[日号]" + CN_TIME))
    add(rule("date_cn_numerals", "DATE", 4, 0.9,
             CN_NUM + r"{4}年(?:十[一二]?|[一二三四五六七八九])月(?:(?:[一二]?十[一二三四五六七八九]?|三十[一]?|[一二三四五六七八九])[日号])?"))
    # A year alone in running text ("自2021年引进", "1985年起任"): part of a life's dates. Not a count of
    # years ("20余年"), a decade ("80年代"), a grade or an edition, and not the start of a full date.
    add(rule("date_cn_year", "DATE", 3, 0.8,
             r"(?<![0-9.\-/])(" + YYYY + r"年)(?!\s{0,2}[0-9]{1,2}\s{0,2}月|代|级|版|度|届|前|后|来|余|多|左右)", 1))
    add(rule("date_cn_numerals_year", "DATE", 4, 0.85,
             r"(?<![〇零○一二三四五六七八九十])" + CN_NUM + r"{4}年(?![〇零○一二三四五六七八九十]{1,2}月)"))
    # Month and day written with a dot before what happened then ("患者2.2受凉后", "4.28带妈去复查"):
    # after the patient or a clause break, never after a test's name, so "血糖5.9后" stays a value.
    add(rule("date_cn_dotted_month_day", "DATE", 4, 0.8,
             r"(?:(?<=患者|病人|患儿|[于自在从：:，,。；;（(\s])|^)((?:0?[1-9]|1[0-2])\.(?:0?[1-9]|[12][0-9]|3[01]))(?![0-9.])"
             r"(?=\s{0,2}(?:受凉|起|后|前|开始|出现|入院|就诊|复查|来院|发现|发病|晕倒|带|去|到|来))", 1))
    # A news dateline's month and day after the credit ("本报讯（记者陈志）5.12，"), where a lab value
    # after a unit in brackets ("血钾（mmol/L）3.5，") is not: the credit must follow 讯 or 电.
    add(rule("date_cn_dateline_month_day", "DATE", 4, 0.8,
             r"(?:讯|电)[（(][^）)\n]{1,20}[）)]\s{0,2}((?:0?[1-9]|1[0-2])\.(?:0?[1-9]|[12][0-9]|3[01]))(?![0-9.])"
             r"(?=\s{0,2}[，,])", 1))
    add(rule("date_us", "DATE", 4, 0.9,
             r"(?<![\d/.\-])" + MM + r"([/\-])" + DD + r"\1(?:" + YYYY + r"|\d\d)(?![\d/])" + TIME + r"(?![\d])"))
    add(rule("date_day_first", "DATE", 4, 0.85,
             r"(?<![\d/.\-])(?:1[3-9]|2\d|3[01])([/.\-])" + MM + r"\1" + YYYY + r"(?![\d/])" + TIME))
    add(rule("date_dotted_day_first", "DATE", 4, 0.85,
             r"(?<![\d/.\-])" + DD + r"\." + MM + r"\." + YYYY + r"(?![\d.])" + TIME))
    add(rule("date_dicom", "DATE", 4, 0.8,
             r"(?<![\d.\-])" + YYYY + r"(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])(?:[01]\d|2[0-3])?(?:[0-5]\d){0,2}(?:\.\d{1,6})?(?![\d])"))
    add(rule("date_month_name", "DATE", 4, 0.92,
             r"(?<![A-Za-z])(?i:" + MONTHS + r")\.?\s{1,2}" + DD + r"(?:st|nd|rd|th)?,?\s{1,2}" + YYYY + TIME + r"(?![\d])"))
    add(rule("date_day_month_name", "DATE", 4, 0.92,
             r"(?<![\d])" + DD + r"(?:st|nd|rd|th)?(?:\s{1,2}(?:of\s)?|-)(?i:" + MONTHS + r")\.?(?:\s{1,2}|-|,\s)(?:" + YYYY + r"|\d\d)(?![\d])" + TIME))
    add(rule("date_day_month_no_year", "DATE", 4, 0.85,
             r"(?<![\d/.\-])" + DD + r"(?:st|nd|rd|th)?[ ]{1,2}(?i:" + MONTHS_NOT_MAY + r")(?![\p{L}\d])"))
    add(rule("date_month_name_no_year", "DATE", 4, 0.8,
             r"(?<![A-Za-z])(?i:" + MONTHS_NOT_MAY + r")\.?[ ]{1,2}" + DD + r"(?:st|nd|rd|th)?(?![\d:/]|\.\d|[ ]?(?i:mg|ml|mcg|%|units?)\b)"))
    # A month and day without a year after what happened then ("screened 2/6", "target dc 3/4",
    # "crash 5/30"), never a score or a fraction ("strength 4/5", "2/3 tab").
    add(rule("date_month_day_after_cue", "DATE", 4, 0.8,
             r"(?<![A-Za-z])(?i:" + EN_DATE_CUES + r")[ ]{1,2}(" + MM + r"/" + DD + r")(?![\d/]|[ ]?(?i:%|mm|cm|mg|ml|tab|pain|strength|scale|score)\b)",
             1))
    # A month and day standing alone in a heading, set off by wide spacing or a line's end
    # ("HOSPITALIST PROGRESS NOTE   HD#4   10/2").
    add(rule("date_month_day_in_heading", "DATE", 3, 0.75,
             r"(?m)(?:^|(?<=  )|(?<=\t))(" + MM + r"/" + DD + r")(?=[ ]{2,}|\t|[ ]?$)", 1))
    add(rule("date_month_year", "DATE", 4, 0.8,
             r"(?<![A-Za-z])(?:January|February|March|April|May|June|July|August|September|October|November|December|"
             r"Jan|Feb|Mar|Apr|Jun|Jul|Aug|Sep|Sept|Oct|Nov|Dec)\.?,?\s{1,2}" + YYYY + r"(?![\d])"))
    add(rule("date_after_label", "DATE", 4, 0.9,
             r"(?:出生日期|出生年月|生日|入院日期|出院日期|手术日期|检查日期|采样日期|送检日期|报告日期|就诊日期|死亡日期|"
             r"(?i:DOB|D\.O\.B\.|date\s+of\s+birth|birth\s*date|admission\s+date|discharge\s+date|date\s+of\s+(?:admission|discharge|death|service|surgery)))"
             + r"\s{0,3}[:：]\s{0,3}(" + YYYY + r"(?:\d{4}|[\-/.年]" + MM + r"(?:[\-/.月]" + DD + r"日?)?)|" + MM + r"[/\-]" + DD + r"[/\-](?:" + YYYY + r"|\d\d))(?![\d])", 1))
    # Ages of 90 and over, in every common written form; younger ages are not identifying.
    add(rule("age_over_89_cn", "QUASI_IDENTIFIER", 3, 0.9,
             r"(?<![\d.])((?:" + AGE_OVER_89 + r")(?:\+?\s{0,2}[多余]?\s{0,2}(?:周岁|岁))|(?:" + AGE_OVER_89 + r")(?=\s{0,2}(?:[多余]\s{0,2})?高龄))", 1))
    add(rule("age_over_89_cn_numerals", "QUASI_IDENTIFIER", 3, 0.9,
             r"(?<![〇零一二三四五六七八九十百])(?:" + CN_AGE_OVER_89 + r")(?=[多余]?(?:岁|周岁|高龄))|九旬"))
    add(rule("age_over_89_en", "QUASI_IDENTIFIER", 3, 0.9,
             r"(?<![\d.])(" + AGE_OVER_89 + r")(?=\s{0,2}(?:-|\s)?(?i:(?:years?|yrs?)(?:[\s\-]old|\s{1,2}of\s{1,2}age\b)|"
             r"y/?o\b|y\.o\.?|yo\b|year-old))", 1))
    add(rule("age_over_89_label", "QUASI_IDENTIFIER", 3, 0.9,
             r"(?:年龄|(?<![A-Za-z])(?i:age|aged)(?![A-Za-z]))\s{0,2}[:：=|]?\s{0,2}(" + AGE_OVER_89 + r")(?![\d.])", 1))
    add(rule("age_over_89_birthday", "QUASI_IDENTIFIER", 3, 0.9,
             r"(?<![\d.])(" + AGE_OVER_89 + r")(?=(?i:st|nd|rd|th)\s{0,2}(?i:birthday|birth\s?day|b'?day|b-day)\b)", 1))

    # ---- addresses -----------------------------------------------------------------------------
    add(rule("cn_address_after_label", "ADDRESS", 4, 0.9,
             r"(?:" + CN_ADDRESS_LABELS + r")" + COLON + r"((?=[^\s，,。；;]{0,60}?(?:省|市|区|县|镇|乡|村|路|街|道|巷|号|楼|室|组|弄|苑|园))(?=\p{sc:Han})[\p{sc:Han}\d\-－#()（）·]{2,60}?)(?=\s|$|[，,。；;、]|电话|联系|邮编|手机)", 1))
    # The same after a label and a space ("住址 郑州市金水区经三路丰产路口经三小区4号院").
    add(rule("cn_address_after_label_space", "ADDRESS", 4, 0.88,
             r"(?<![\p{sc:Han}])(?:" + CN_ADDRESS_LABELS + r")[ \t]{1,3}((?=[^\s，,。；;]{0,60}?(?:省|市|区|县|镇|乡|村|路|街|道|巷|号|楼|室|组|弄|苑|园))"
             r"(?=\p{sc:Han})[\p{sc:Han}\d\-－#()（）·]{2,60}?)(?=\s|$|[，,。；;、]|电话|联系|邮编|手机)", 1))
    add(rule("cn_address", "ADDRESS", 4, 0.85,
             CN_ADDRESS_PREFIX + ADDR_TAIL))
    # A county, then a town, then maybe a village, with no province before them ("来到于都县梓山镇潭头村").
    add(rule("cn_address_chain", "ADDRESS", 4, 0.8,
             r"(?:(?<![\p{sc:Han}])|(?<=[到在于至往赴回去住自从是系]))((?![在到至往住去回赴从自是系的])\p{sc:Han}" + ADDR_CHAR + r"{1,3}?(?:县|区|市|旗)" + ADDR_CHAR
             + r"{1,4}?(?:镇|乡|街道)(?:街|路)?(?:" + ADDR_CHAR + r"{1,4}?(?:村|社区|居委会))?" + ADDR_COMPONENT + r"{0,6})", 1))
    # A native place written as a province and a city without their words ("籍贯：湖北恩施", "籍贯 云南大理").
    add(rule("cn_native_place", "ADDRESS", 4, 0.85,
             r"(?:籍\s{0,4}贯|祖籍|出生地|户籍地|老家)(?:" + COLON + r"|[ \t]{1,3})((?:" + PROVINCES + r")(?:省|市)?\p{sc:Han}{2,3}?)"
             r"(?=\s|$|[，,。；;、（(]|人)", 1))
    # A city, a district or a county alone in brackets, as chats and letters give where someone lives
    # ("阿强（南宁）", "搬去株洲（天元区）").
    add(rule("cn_place_in_brackets", "ADDRESS", 4, 0.8,
             r"(?<=[（(])((?:" + CITIES + r"|" + PROVINCES + r")(?:市|省)?|(?![^）)]{0,2}(?:病区|城区|市区|辖区|社区|郊区|山区|园区|景区|片区|分区|小区|校区|院区|厂区|矿区|库区|高发区))\p{sc:Han}{2,3}(?:区|县|旗))(?=[）)])", 1))
    add(rule("cn_address_after_verb", "ADDRESS", 4, 0.85,
             r"(?:家住|住在|住于|居住于|居住在|现居|现住|户籍地为|住址为|地址为|来自|停在)\s{0,2}((?:" + CN_ADDRESS_PREFIX + r")?"
             + ADDR_TAIL + r")", 1))
    add(rule("cn_street_address", "ADDRESS", 4, 0.8,
             r"(?:(?<![\p{sc:Han}\d])|(?<=现居|家住|住在|居住|位于|地址|住址|[于在至到往为]))((?:" + ADDR_CHAR + r"{1,6}?(?:区|县))?" + ADDR_CHAR + r"{1,8}?(?:路|街|大道|大街|巷|胡同)\d{1,5}(?:号|弄)(?:院)?"
             r"(?:\d{1,4}(?:号楼|栋|幢|座))?(?:\d{1,3}单元)?(?:\d{1,5}(?:室|房))?)(?<=[号院楼栋幢座元室房弄])", 1))
    add(rule("en_address_after_label", "ADDRESS", 4, 0.88,
             r"(?<![A-Za-z])(?i:home\s+address|mailing\s+address|street\s+address|address|addr\.?|residence)\s{0,2}[:：]\s{0,3}"
             r"((?=[\p{L}\d#])[^\n;]{4,120}?)(?=\s{0,3}(?:$|\n|;|[,.]?\s{0,2}(?i:phone|tel|email|e-mail|dob|mobile|fax)\b))", 1))
    add(rule("en_street_address", "ADDRESS", 4, 0.85, EN_ADDRESS))
    add(rule("en_street_address_any_case", "ADDRESS", 4, 0.8, EN_ADDRESS_ANY_CASE))
    # British and Canadian postcodes by their shape ("M21 9QP", "EH16 4SA", "H2X 1Y4"): the inward
    # part is a digit and two letters, which no clinical abbreviation after a space reads as.
    add(rule("uk_postcode", "ADDRESS", 3, 0.85,
             r"(?<![\p{L}\d])([A-Z]{1,2}\d[A-Z\d]?[ ]\d[ABD-HJLNP-UW-Z]{2})(?![\p{L}\d])", 1))
    add(rule("ca_postcode", "ADDRESS", 3, 0.85,
             r"(?<![\p{L}\d])(?!E\dV\dM\d)(" + CA_POSTCODE + r")(?![\p{L}\d])", 1))
    # A town with its state and ZIP code or its province and postcode ("Baton Rouge, LA 70809",
    # "Montréal QC H3G 1K4"): the town's words go with the code.
    add(rule("us_city_state_zip", "ADDRESS", 4, 0.85,
             r"(" + TOWN_BEFORE_CODE + r"(?:" + US_STATES + r")[ ]{1,2}\d{5}(?:-\d{4})?)(?![\d\-])", 1))
    add(rule("ca_city_province_postcode", "ADDRESS", 4, 0.85,
             r"(" + TOWN_BEFORE_CODE + r"(?:QC|ON|BC|AB|MB|SK|NS|NB|NL|PE|YT|NT|NU)"
             r"[ ]{1,2}" + CA_POSTCODE + r")(?![\p{L}\d])", 1))
    # Irish Eircodes ("A96 X2P7", "D14 K5R2"): a routing key and four characters with letters and digits.
    add(rule("ie_eircode", "ADDRESS", 3, 0.85,
             r"(?<![\p{L}\d])([AC-FHKNPRTV-Y]\d{2}|D6W)[ ]?(?=[0-9AC-FHKNPRTV-Y]{0,3}\d)(?=[0-9AC-FHKNPRTV-Y]{0,3}[AC-FHKNPRTV-Y])"
             r"[0-9AC-FHKNPRTV-Y]{4}(?![\p{L}\d])", 0))
    add(rule("postcode_after_label", "ADDRESS", 3, 0.9,
             r"(?:邮编|邮政编码|(?<![A-Za-z])(?i:post\s?code|postal\s+code|zip(?:\s?code)?))\s{0,2}[:：]?\s{0,2}"
             r"(\d{6}|\d{5}(?:-\d{4})?|[A-Z]{1,2}\d[A-Z\d]?\s?\d[A-Z]{2}|[A-Z]\d[A-Z]\s?\d[A-Z]\d)(?![A-Za-z0-9])", 1))

    # ---- facilities and organisations ----------------------------------------------------------
    fac_char = r"[^\P{sc:Han}于在至到往与及的是为被由从患者因诊入转收送回去我其该本外当这那就请让了向对把将给经院住据]"
    fac_start = r"(?<![\p{sc:Han}])|(?<=[于在至到往为赴经去从由住入转送抵回据自与和及把向今])"
    add(rule("cn_facility", "FACILITY", 4, 0.88,
             r"(?:" + fac_start + r")(?!(?:上级|当地|附近|基层|专科|综合|定点|同级|地方|三甲|三级|二级|一级|各级|私立|公立|民营|大型|中医|西医|省级|市级|县级)医院)"
             r"((?:" + fac_char + r"|\d){2,16}?(?:医院|中医院|卫生院|诊所|门诊部|卫生服务中心|卫生服务站|医疗中心|医学中心|"
             r"体检中心|保健院|疗养院|急救中心|血站|疾病预防控制中心|疾控中心|卫生室|医务室|卫生所|防治院|防治所|防治中心)"
             # a branch or campus written on ("体检中心南山分院", "医院东院区")
             r"(?:" + fac_char + r"{1,6}?(?:分院|院区|分中心|分站))?)(?<!医学中心医院)", 1))
    # University hospitals, whose names hold 院 before 附属 ("华中科技大学同济医学院附属协和医院",
    # "浙江大学医学院附属第二医院").
    add(rule("cn_facility_affiliated", "FACILITY", 4, 0.9,
             r"(?:" + fac_start + r")((?:" + fac_char + r"|院){2,20}?附属(?:" + fac_char + r"|\d){0,10}?(?:医院|中医院|妇幼保健院))", 1))
    # Hospitals by the short names staff write: "延二院", "纽约市二院", "石医附院", "山人医". A short name
    # is one to four characters before its ending and stands before a department, a record word or
    # the end of the phrase, so that "病人医嘱" is no hospital.
    add(rule("cn_facility_short", "FACILITY", 4, 0.85,
             r"(?:" + fac_start + r"|(?<=[回据把和与及、]))"
             r"((?!第)(?:" + fac_char + r"{1,4}?(?:市?[一二三四五六七八九]院|[一二三四五六七八九]?附[一二三四五六七八九]?院|医附院|医大附院|人医)"
             r"|[市县区][一二三四五六七八九]院|[省市]中医))"
             # what follows a hospital's short name: a department, a clinician, a record word, a verb
             r"(?=[^\p{sc:Han}]|$|门诊|急诊|抢救|检验|住院|就诊|治疗|复查|护理|病历|病房|体检|转|的|[一二三四五六七八九十]?科|"
             r"\p{sc:Han}{1,5}科|" + SURNAME + r"(?:主任|医生|教授|大夫)|不|也|就|看|做|植|手术|检查|确诊|开|拿)", 1))
    # A ward by its department and number ("呼吸与危重症医学科二病区", "心胸外科一病区").
    add(rule("cn_ward", "FACILITY", 4, 0.8,
             r"(?:(?<![\p{sc:Han}])|(?<=[：:在至到入转回]))(\p{sc:Han}{1,12}?科[一二三四五六七八九十0-9]{1,2}病区)", 1))
    add(rule("en_facility", "FACILITY", 4, 0.85,
             r"(?<![\p{L}])((?:St\.?\s{1,2}|Saint\s{1,2})?(?:" + EN_DEPARTMENT +
             r"\p{Lu}[\p{L}'’&\-]{0,20}+\.?\s{1,2}){1,5}(?:Hospital|Clinic|Medical\s+Cent(?:er|re)|Health\s+Cent(?:er|re)|Infirmary|"
             r"Health\s+System|Cancer\s+Cent(?:er|re)|Surgery\s+Cent(?:er|re)|Rehabilitation\s+Cent(?:er|re)|Nursing\s+Home|Hospice)"
             r"(?:\s{1,2}of\s{1,2}(?:the\s{1,2})?" + EN_PROPER + r")?)\b", 1))
    add(rule("en_facility_short", "FACILITY", 4, 0.8, EN_FACILITY_SHORT))
    add(rule("en_facility_initials_named", "FACILITY", 4, 0.8,
             r"(?<![\p{L}\d&])(" + EN_HOSPITAL_INITIALS + r")(?=[ ]{1,2}(?i:outpatient|clinic|hospital|medical[ ]cent(?:er|re)|"
             r"emergency|urgent[ ]care|campus|ed|er)\b)", 1, "en_uncommon_word"))
    add(rule("en_facility_initials_at", "FACILITY", 4, 0.8,
             r"(?<![\p{L}])(?i:at|to|from)[ ]{1,2}(" + EN_HOSPITAL_INITIALS + r")(?![\p{L}\d&])"
             r"(?=[ ]{0,2}(?:$|[,.;|)\n]|(?i:on|for|in|today|yesterday|last|this|and)\b))", 1, "en_uncommon_word"))
    # After a verb of moving or working a patient's or nurse's way ("taken to PMH on 3/7",
    # "transfer from GH 26 dec"), the initials are a place even when they spell an abbreviation.
    add(rule("en_facility_initials_moved", "FACILITY", 4, 0.8,
             r"(?<![\p{L}])(?i:transfer(?:red)?|taken|admitted|sent|discharged|presented|brought|moved|referred|returned|"
             r"seen|treated|works?|worked|employed)[ ]{1,2}(?i:at|to|from)[ ]{1,2}(" + EN_HOSPITAL_INITIALS + r")(?![\p{L}\d&])"
             r"(?=[ ]{0,2}(?:$|[,.;|)\n]|\d|(?i:on|for|in|today|yesterday|last|this|and|since)\b|(?i:" + MONTHS + r")\.?[ ]{1,2}\d))", 1))
    add(rule("en_facility_of", "FACILITY", 4, 0.85,
             r"(?<![\p{L}])((?:Hospital|Clinic|Infirmary)\s{1,2}of\s{1,2}(?:the\s{1,2})?" + EN_PROPER + r")", 1))
    org_char = r"[^\P{sc:Han}于在至到往与及的是为被由从患者因诊入转收送回去我其该本这那就请让了向对把将给经据今]"
    add(rule("cn_organization", "ORGANIZATION", 3, 0.85,
             r"(?:" + fac_start + r")(?:兹有|今有|现有)?((?:" + org_char + r"|\d|[（(]" + org_char + r"{1,4}[）)]){2,20}?(?:有限责任公司|股份有限公司|有限公司|集团公司|集团|公司|大学|学院|研究所|研究院|银行|"
             r"基金会|事务所|工厂|制药厂|药业|保险公司|中学|小学|幼儿园|学校|办事处|派出所|委员会|人民政府|卫健委|筛查中心|检测中心|鉴定中心|"
             r"(?:市|县|区|省|州)(?:公安|财政|税务|教育|卫生|民政|人社|住建|交通|水利|农业|林业|生态环境|环保|市场监管|统计|审计|司法|文化|"
             r"旅游|体育|自然资源|规划|城管|气象|粮食|烟草|邮政|医保|应急管理)局)"
             # a branch written on ("…股份有限公司长沙芙蓉支行")
             r"(?:(?:股份有限公司|有限责任公司|有限公司)?" + org_char + r"{0,8}?(?:支行|分行|分公司|营业部|分局))?)", 1))
    add(rule("en_organization", "ORGANIZATION", 3, 0.85,
             r"(?<![\p{L}])((?:(?!The\b)\p{Lu}[\p{L}'’&\-]{0,24}+\.?\s{1,2}){1,5}(?:Inc|Ltd|LLC|LLP|Corp|Co|GmbH|PLC|plc|AG|SA|"
             r"Limited|Corporation|Company|Pharmaceuticals?|Insurance|Bank|Foundation)\b\.?)", 1))
    add(rule("en_university", "ORGANIZATION", 3, 0.85,
             r"(?<![\p{L}])((?:University|College|Institute)\s{1,2}of\s{1,2}(?:the\s{1,2})?" + EN_PROPER + r""
             r"|(?:\p{Lu}[\p{L}\-]{1,20}+\s{1,2}){1,4}(?:University|College))\b", 1))

    # Organisations and facilities named by a word that is no ordinary English before what they are
    # ("Riverbend Internal Medicine", "Lackawanna Transit Authority", "ST. HEDWIG CATHOLIC SCHOOL");
    # a name of ordinary words alone ("Thoracic Surgery") is a department (en_named_organisation).
    org_name = (r"(?<![\p{L}])((?:(?:St|ST|Mt|MT)\.?[ ]|Saint[ ]|SAINT[ ]|Mount[ ]|MOUNT[ ])?"
                r"(?:\p{Lu}[\p{L}'’&\-]{0,24}+\.?,?[ ]{1,2}(?:(?:of|the|and|de|la|du|OF|THE|AND|&)[ ]{1,2})?){1,5}")
    # "Royal Infirmary of Edinburgh", "Legal Aid of Western Ohio": the place or people after "of".
    org_of = r"(?:[ ]{1,2}(?:of|OF)[ ]{1,2}(?:(?:the|THE)[ ]{1,2})?\p{Lu}[\p{L}'’\-]{1,24}+(?:[ ]\p{Lu}[\p{L}'’\-]{1,24}+){0,2})?"
    add(rule("en_named_facility", "FACILITY", 3, 0.75,
             org_name + r"(?:" + EN_FACILITY_NOUNS + r")" + org_of + r")(?![\p{L}])", 1, "en_named_organisation"))
    add(rule("en_named_organisation", "ORGANIZATION", 3, 0.75,
             org_name + r"(?:" + EN_ORGANISATION_NOUNS + r")" + org_of + r")(?![\p{L}])", 1, "en_named_organisation"))

    # An employer after the words of working there ("works at Home Depot", "retired engineer
    # (Boeing)", "a job for Hydro-Québec", "software at Epic").
    add(rule("en_employer_after_work", "ORGANIZATION", 3, 0.75,
             r"(?<![\p{L}])(?i:works?|worked|working|employed|employee|job|jobs|shift|retired(?:[ ]\p{Ll}+)?|software|engineer|"
             r"manager|cashier|driver|nurse|teacher|mechanic|clerk)[ ]{1,2}(?:(?i:at|for|with|by)[ ]{1,2}|\()"
             r"(\p{Lu}[\p{L}'’\-]{1,24}+(?:[ ](?:&[ ]|of[ ]|the[ ])?\p{Lu}[\p{L}'’\-]{1,24}+){0,3})(?![\p{L}'’\-])", 1,
             "en_capitalised_words"))

    # ---- devices, licences, accounts, secrets --------------------------------------------------
    add(rule("device_after_label", "DEVICE_ID", 4, 0.9,
             r"(?:设备号|设备编号|设备序列号|序列号|仪器编号|仪器序列号|植入物编号|起搏器序列号|(?<![A-Za-z])(?i:serial(?:\s+(?:number|no\.?|#))?|"
             r"s/n|sn|device\s+(?:id|serial|number|no\.?)|udi|imei|implant\s+(?:id|serial)|asset\s+(?:tag|id)))"
             + SEP_EN + r"((?=[A-Za-z\-/]{0,12}\d)[A-Za-z0-9]{2,30}(?:[\-/.:][A-Za-z0-9]{1,20}){0,5})(?![A-Za-z0-9])", 1))
    add(rule("license_after_label", "LICENSE", 4, 0.9,
             r"(?:执业证书编码|执业证书编号|执业证号|执业证书号|执业证书[（(](?:编号|编码)|执业证|医师资格证书编码|医师资格证书编号|资格证书编码|资格证书编号|"
             r"资格证号|资格证|证书编码|证书编号|执业医师编号|工号|"
             r"(?<![A-Za-z])(?i:licen[cs]e(?:\s+(?:number|no\.?|#))?|lic\.?\s?#|npi|dea(?:\s+(?:number|no\.?|#))?|"
             r"driver'?s?\s+licen[cs]e(?:\s+(?:number|no\.?))?|registration\s+(?:number|no\.?)|gmc\s+(?:number|no\.?)|provider\s+id))"
             + SEP_EN + r"((?=[A-Za-z\-]{0,6}\d)[A-Za-z0-9]{1,30}(?:[\-/][A-Za-z0-9]{1,20}){0,4})(?![A-Za-z0-9])", 1))
    add(rule("account_after_label", "ACCOUNT", 4, 0.88,
             r"(?:微信号|微信|QQ号|QQ|账号|帐号|用户名|银行卡号|医保账号|(?<![A-Za-z])(?i:wechat(?:\s+id)?|username|user\s+id|login|"
             r"account(?:\s+(?:number|no\.?|#))?|acct\.?\s?#?|bank\s+account|iban))" + SEP_EN +
             r"((?=[A-Za-z0-9_\-.]{0,40}[A-Za-z0-9])[A-Za-z0-9][A-Za-z0-9_\-.]{3,40})(?<![.\-])(?![A-Za-z0-9_@])", 1))
    add(rule("secret_after_label", "SECRET", 5, 0.9,
             r"(?:密码|口令|密钥|(?<![A-Za-z])(?i:password|passwd|pwd|passcode|pass\s?phrase|pin|token|access\s+token|auth\s+token|"
             r"api[_\-\s]?key|secret(?:[_\-\s]?key)?|access[_\-\s]?key(?:[_\-\s]?id)?|client[_\-\s]?secret|private[_\-\s]?key))"
             r"\s{0,2}[:：=]\s{0,2}[\"']?([^\s\"'，。；;,]{4,256})", 1))
    add(rule("secret_key_shapes", "SECRET", 5, 0.95,
             r"(?<![A-Za-z0-9])(?:AKIA[0-9A-Z]{16}|gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{22,255}|xox[baprs]-[A-Za-z0-9\-]{10,200}|"
             r"AIza[0-9A-Za-z\-_]{35}|sk-[A-Za-z0-9_\-]{20,200}|eyJ[A-Za-z0-9_\-]{8,2000}\.eyJ[A-Za-z0-9_\-]{8,4000}\.[A-Za-z0-9_\-]{8,2000}|"
             r"-----BEGIN (?:RSA |EC |DSA |OPENSSH |ENCRYPTED )?PRIVATE KEY-----)(?![A-Za-z0-9])"))
    add(rule("secret_bearer", "SECRET", 5, 0.9,
             r"(?<![A-Za-z])(?i:bearer)\s{1,2}([A-Za-z0-9\-._~+/]{16,2000}=*)", 1))

    # ---- key-and-value forms (type from the key) -------------------------------------------------
    add(key_rule("key_value_equals",
                 r"(?<![\w.\-])(" + KV_KEY + r")[\"']?[ \t]{0,2}=(?!=)" + KV_VALUE))
    add(key_rule("key_value_code_colon",
                 r"(?<![\w.\-])(" + KV_CODE_KEY + r")[\"']?[ \t]{0,2}[:：](?![:/])[ \t]{0,3}[\"']?" + KV_VALUE))
    # A cell holding "=" is a key=value pair of its own ("入院日期=…|科室=ICU"), never a pipe
    # table's key or value: key_value_equals reads it.
    add(key_rule("key_value_pipe",
                 r"(?m)(?:^|\|)([^|\r\n=]{1,40})(?=\|[ \t]{0,3}([^|\r\n=]{1,80}?)[ \t]{0,3}(?:\||$))"))
    return out


def main():
    root = pathlib.Path(__file__).resolve().parents[2]
    target = root / "assets" / "rules" / "default_rules.json"
    target.parent.mkdir(parents=True, exist_ok=True)
    document = {"pack_id": PACK_ID, "version": VERSION, "rules": with_prefilters(rules())}
    ids = [item["id"] for item in document["rules"]]
    assert len(ids) == len(set(ids)), "duplicate rule id"
    target.write_text(json.dumps(document, ensure_ascii=False, indent=2) + "\n", encoding="utf-8")
    print(f"{target}: {len(ids)} rules")


if __name__ == "__main__":
    main()
