// The page's text table and its lookup, read straight from app.js without a browser.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { WEB_DIR } from './harness.mjs';

// app.js needs only these two globals to define its table; nothing runs before the document is ready.
function loadPageScript() {
  const context = vm.createContext({
    window: { __KESTROVA__: { core: {}, event: {}, app: {}, window: {} } },
    document: { addEventListener() {} },
  });
  vm.runInContext(readFileSync(`${WEB_DIR}/app.js`, 'utf8'), context, { filename: 'app.js' });
  return {
    table: vm.runInContext('i18n', context),
    t: (lang, key) => vm.runInContext(`currentLang = ${JSON.stringify(lang)}; t(${JSON.stringify(key)})`, context),
  };
}

const { table, t } = loadPageScript();

const LANGUAGES = ['en', 'tr', 'ar', 'de', 'es', 'fr', 'hi', 'ja', 'ko', 'nl', 'no', 'pt', 'ru', 'sv', 'zh'];

const ENGLISH = {
  legalNote: 'Pairing is subject to the Terms of Use the parent accepted when creating their account.',
  linkPrivacy: 'Privacy',
  linkTerms: 'Terms',
  appTitle: 'Child Mode',
  registering: 'Registering device…',
  waitingForPairing: 'Waiting for pairing…',
  connectedAndMonitoring: 'Connected and monitoring',
  monitoringPaused: 'Monitoring paused',
  registrationFailed: 'Registration failed: ',
  failedToInitialize: 'Failed to initialize',
  waitingForApproval: 'Waiting for parent approval…',
  pairingCode: 'Pairing code',
  pairingSubtitle: 'Enter this code in the Kestrova app to pair this device',
  pairingHint: 'Waiting for parent to enter the code…',
  parentHelpTitle: 'Are you a parent?',
  parentHelpText: "Install this app on your child's computer. You use Kestrova on your phone.",
  parentHelpQr: 'Scan with your phone to get the Kestrova app',
  createAccount: 'Create account',
  howItWorks: 'How it works',
  connectedTo: 'Connected to',
  deviceId: 'Device ID',
  monitoring: 'Monitoring',
  lastReport: 'Last report',
  active: 'Active',
  paused: 'Paused',
  pauseMonitoring: 'Pause monitoring',
  resumeMonitoring: 'Resume monitoring',
  unpairDevice: 'Unpair device',
  pendingTitle: 'Waiting for parent approval',
  pendingMessage: 'Request to {action} has been sent to the parent.',
  pendingHint: 'The parent will receive a notification to approve or deny this request.',
  pendingParentLabel: 'Approval requested from',
  actionPause: 'pause monitoring',
  actionUnpair: 'unpair this device',
  actionQuit: 'close the agent',
  shuttingDown: 'Shutting down…',
  resetFailed: 'Reset failed: ',
  confirmUnpair: 'Unpair this device?',
  confirmUnpairMessage: 'This will disconnect the device from the parent account. You will need to pair again.',
  cancelRequest: 'Cancel',
  confirmAction: 'Confirm',
  noticeWhy: 'Why',
  noticeTodo: 'What you can do',
  noticeMessageParent: 'Let my parent know',
  noticeSent: 'Your message was sent to your parent.',
  noticeTryLater: 'You can try again in a little while.',
  noticeDismiss: 'Close',
};

// Texts fixed for every language, as the product's copy gives them.
const FIXED = {
  en: ['Child Mode', 'Registration failed: ', 'Request to {action} has been sent to the parent.', 'pause monitoring', 'unpair this device', 'close the agent', 'Enter this code in the Kestrova app to pair this device'],
  tr: ['Çocuk Modu', 'Kayıt başarısız: ', '{action} isteği ebeveyne gönderildi.', 'izlemeyi duraklatma', 'cihaz eşleşmesini kaldırma', 'agent uygulamasını kapatma', 'Bu kodu Kestrova uygulamasına girerek cihazı eşleştirin'],
  ar: ['وضع الطفل', 'فشل التسجيل: ', 'تم إرسال طلب {action} إلى الوالد.', 'إيقاف المراقبة مؤقتًا', 'إلغاء اقتران الجهاز', 'إغلاق التطبيق', 'أدخل هذا الرمز في تطبيق Kestrova لإقران هذا الجهاز'],
  de: ['Kindermodus', 'Registrierung fehlgeschlagen: ', 'Anfrage zum {action} wurde an die Eltern gesendet.', 'Überwachung pausieren', 'Gerät entkoppeln', 'Agent schließen', 'Geben Sie diesen Code in der Kestrova-App ein, um dieses Gerät zu koppeln'],
  es: ['Modo Infantil', 'Error de registro: ', 'La solicitud de {action} ha sido enviada al padre.', 'pausar el monitoreo', 'desemparejar este dispositivo', 'cerrar el agente', 'Ingrese este código en la app Kestrova para emparejar este dispositivo'],
  fr: ['Mode Enfant', "Échec de l'enregistrement : ", 'La demande de {action} a été envoyée au parent.', 'mettre en pause la surveillance', 'dissocier cet appareil', "fermer l'agent", "Entrez ce code dans l'application Kestrova pour jumeler cet appareil"],
  hi: ['बच्चा मोड', 'पंजीकरण विफल: ', '{action} का अनुरोध माता-पिता को भेजा गया है।', 'निगरानी रोकना', 'डिवाइस अनपेयर करना', 'एजेंट बंद करना', 'इस डिवाइस को पेयर करने के लिए Kestrova ऐप में यह कोड दर्ज करें'],
  ja: ['キッズモード', '登録に失敗: ', '{action}のリクエストが保護者に送信されました。', '監視の一時停止', 'デバイスのペアリング解除', 'エージェントの終了', 'Kestrovaアプリでこのコードを入力してデバイスをペアリングしてください'],
  ko: ['어린이 모드', '등록 실패: ', '{action} 요청이 부모에게 전송되었습니다.', '모니터링 일시 중지', '기기 페어링 해제', '에이전트 종료', 'Kestrova 앱에서 이 코드를 입력하여 이 기기를 페어링하세요'],
  nl: ['Kindmodus', 'Registratie mislukt: ', 'Verzoek om {action} is naar de ouder verzonden.', 'monitoring pauzeren', 'apparaat ontkoppelen', 'agent sluiten', 'Voer deze code in de Kestrova-app in om dit apparaat te koppelen'],
  no: ['Barnemodus', 'Registrering mislyktes: ', 'Forespørsel om {action} er sendt til forelder.', 'pause overvåking', 'koble fra enheten', 'lukke agenten', 'Skriv inn denne koden i Kestrova-appen for å pare denne enheten'],
  pt: ['Modo Infantil', 'Falha no registro: ', 'Solicitação de {action} foi enviada ao pai.', 'pausar o monitoramento', 'desemparelhar este dispositivo', 'fechar o agente', 'Digite este código no app Kestrova para emparelhar este dispositivo'],
  ru: ['Детский режим', 'Ошибка регистрации: ', 'Запрос на {action} отправлен родителю.', 'приостановку мониторинга', 'отвязку устройства', 'закрытие агента', 'Введите этот код в приложении Kestrova для сопряжения устройства'],
  sv: ['Barnläge', 'Registrering misslyckades: ', 'Begäran om {action} har skickats till föräldern.', 'pausa övervakning', 'koppla bort enheten', 'stänga agenten', 'Ange denna kod i Kestrova-appen för att parkoppla denna enhet'],
  zh: ['儿童模式', '注册失败：', '{action}的请求已发送给家长。', '暂停监控', '取消配对', '关闭代理', '在Kestrova应用中输入此代码以配对此设备'],
};
const FIXED_KEYS = ['appTitle', 'registrationFailed', 'pendingMessage', 'actionPause', 'actionUnpair', 'actionQuit', 'pairingSubtitle'];

const PRODUCT_WORD_KEYS = ['pairingSubtitle', 'parentHelpText', 'parentHelpQr'];

describe('text table', () => {
  it('holds the 15 languages, each with every key in the same order', () => {
    assert.deepEqual(Object.keys(table), LANGUAGES);
    for (const lang of LANGUAGES) assert.deepEqual(Object.keys(table[lang]), Object.keys(ENGLISH), lang);
  });

  it('holds the English texts', () => {
    assert.deepEqual({ ...table.en }, ENGLISH);
  });

  for (const lang of LANGUAGES) {
    describe(lang, () => {
      const texts = table[lang];

      it('keeps the fixed texts as given', () => {
        assert.deepEqual(FIXED_KEYS.map((key) => texts[key]), FIXED[lang]);
      });

      it('has no empty text and no mark-up', () => {
        for (const [key, text] of Object.entries(texts)) {
          assert.equal(typeof text, 'string', key);
          assert.notEqual(text.trim(), '', key);
          assert.doesNotMatch(text, /[<>]|\.\.\./, key);
        }
      });

      it('has the action placeholder once, in the pending message only', () => {
        for (const [key, text] of Object.entries(texts)) {
          assert.equal(text.split('{action}').length - 1, key === 'pendingMessage' ? 1 : 0, key);
          assert.doesNotMatch(text.replace('{action}', ''), /[{}]/, key);
        }
      });

      it('names the product in exactly its three texts', () => {
        const naming = Object.keys(texts).filter((key) => texts[key].includes('Kestrova'));
        assert.deepEqual(naming, PRODUCT_WORD_KEYS);
      });

      it('ends both failure prefixes so the error text can follow directly', () => {
        const ending = { fr: / : $/, zh: /[^\s]：$/ }[lang] ?? /[^\s]: $/;
        for (const key of ['registrationFailed', 'resetFailed']) assert.match(texts[key], ending, key);
      });
    });
  }
});

describe('text lookup', () => {
  const cases = [
    ['a known language', 'de', 'appTitle', 'Kindermodus'],
    ['an unknown language falls back to English', 'xx', 'appTitle', 'Child Mode'],
    ['an unknown key shows as itself', 'de', 'action', 'action'],
    ['a prototype member as language', '__proto__', 'appTitle', 'Child Mode'],
    ['a prototype member as key', 'en', 'constructor', 'constructor'],
    ['another prototype member as key', 'de', 'toString', 'toString'],
  ];

  for (const [name, lang, key, expected] of cases) {
    it(name, () => {
      assert.equal(t(lang, key), expected);
    });
  }
});
