// The shell's global script interface is the page's only way out; without it nothing below runs.
const { core, event: shellEvent, app: shellApp, window: shellWindow } = window.__KESTROVA__;

const i18n = {
  en: {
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
  },
  tr: {
    legalNote: 'Eşleştirme, ebeveynin hesabını oluştururken kabul ettiği Kullanım Koşullarına tabidir.',
    linkPrivacy: 'Gizlilik',
    linkTerms: 'Koşullar',
    appTitle: 'Çocuk Modu',
    registering: 'Cihaz kaydediliyor…',
    waitingForPairing: 'Eşleştirme bekleniyor…',
    connectedAndMonitoring: 'Bağlı ve izleniyor',
    monitoringPaused: 'İzleme duraklatıldı',
    registrationFailed: 'Kayıt başarısız: ',
    failedToInitialize: 'Başlatılamadı',
    waitingForApproval: 'Ebeveyn onayı bekleniyor…',
    pairingCode: 'Eşleştirme kodu',
    pairingSubtitle: 'Bu kodu Kestrova uygulamasına girerek cihazı eşleştirin',
    pairingHint: 'Ebeveynin kodu girmesi bekleniyor…',
    parentHelpTitle: 'Ebeveyn misiniz?',
    parentHelpText: "Bu uygulamayı çocuğunuzun bilgisayarına yükleyin. Kestrova'yı ise telefonunuzda kullanırsınız.",
    parentHelpQr: 'Kestrova uygulamasını indirmek için telefonunuzla tarayın',
    createAccount: 'Hesap oluştur',
    howItWorks: 'Nasıl çalışır',
    connectedTo: 'Bağlı hesap',
    deviceId: 'Cihaz kimliği',
    monitoring: 'İzleme',
    lastReport: 'Son rapor',
    active: 'Etkin',
    paused: 'Duraklatıldı',
    pauseMonitoring: 'İzlemeyi duraklat',
    resumeMonitoring: 'İzlemeyi sürdür',
    unpairDevice: 'Cihaz eşleşmesini kaldır',
    pendingTitle: 'Ebeveyn onayı bekleniyor',
    pendingMessage: '{action} isteği ebeveyne gönderildi.',
    pendingHint: 'Ebeveyn, bu isteği onaylamak veya reddetmek için bir bildirim alacak.',
    pendingParentLabel: 'Onay istenen kişi',
    actionPause: 'izlemeyi duraklatma',
    actionUnpair: 'cihaz eşleşmesini kaldırma',
    actionQuit: 'agent uygulamasını kapatma',
    shuttingDown: 'Kapatılıyor…',
    resetFailed: 'Sıfırlama başarısız: ',
    confirmUnpair: 'Bu cihazın eşleşmesi kaldırılsın mı?',
    confirmUnpairMessage: 'Bu işlem cihazın ebeveyn hesabıyla bağlantısını keser. Cihazı yeniden eşleştirmeniz gerekecek.',
    cancelRequest: 'İptal',
    confirmAction: 'Onayla',
    noticeWhy: 'Neden',
    noticeTodo: 'Neler yapabilirsin',
    noticeMessageParent: 'Ebeveynime haber ver',
    noticeSent: 'Mesajın ebeveynine gönderildi.',
    noticeTryLater: 'Biraz sonra yeniden deneyebilirsin.',
    noticeDismiss: 'Kapat',
  },
  ar: {
    legalNote: 'يخضع الاقتران لشروط الاستخدام التي وافق عليها الوالد عند إنشاء حسابه.',
    linkPrivacy: 'الخصوصية',
    linkTerms: 'الشروط',
    appTitle: 'وضع الطفل',
    registering: 'جارٍ تسجيل الجهاز…',
    waitingForPairing: 'في انتظار الاقتران…',
    connectedAndMonitoring: 'متصل والمراقبة قيد التشغيل',
    monitoringPaused: 'المراقبة متوقفة مؤقتًا',
    registrationFailed: 'فشل التسجيل: ',
    failedToInitialize: 'تعذّر بدء التشغيل',
    waitingForApproval: 'في انتظار موافقة الوالد…',
    pairingCode: 'رمز الاقتران',
    pairingSubtitle: 'أدخل هذا الرمز في تطبيق Kestrova لإقران هذا الجهاز',
    pairingHint: 'في انتظار أن يُدخل الوالد الرمز…',
    parentHelpTitle: 'هل أنت أحد الوالدين؟',
    parentHelpText: 'ثبّت هذا التطبيق على كمبيوتر طفلك. أما أنت فتستخدم Kestrova على هاتفك.',
    parentHelpQr: 'امسح الرمز بهاتفك للحصول على تطبيق Kestrova',
    createAccount: 'إنشاء حساب',
    howItWorks: 'كيف يعمل',
    connectedTo: 'متصل بـ',
    deviceId: 'معرّف الجهاز',
    monitoring: 'المراقبة',
    lastReport: 'آخر تقرير',
    active: 'نشطة',
    paused: 'متوقفة مؤقتًا',
    pauseMonitoring: 'إيقاف المراقبة مؤقتًا',
    resumeMonitoring: 'استئناف المراقبة',
    unpairDevice: 'إلغاء اقتران الجهاز',
    pendingTitle: 'في انتظار موافقة الوالد',
    pendingMessage: 'تم إرسال طلب {action} إلى الوالد.',
    pendingHint: 'سيتلقى الوالد إشعارًا للموافقة على هذا الطلب أو رفضه.',
    pendingParentLabel: 'طُلبت الموافقة من',
    actionPause: 'إيقاف المراقبة مؤقتًا',
    actionUnpair: 'إلغاء اقتران الجهاز',
    actionQuit: 'إغلاق التطبيق',
    shuttingDown: 'جارٍ الإيقاف…',
    resetFailed: 'فشلت إعادة التعيين: ',
    confirmUnpair: 'هل تريد إلغاء اقتران هذا الجهاز؟',
    confirmUnpairMessage: 'سيؤدي هذا إلى فصل الجهاز عن حساب الوالد. ستحتاج إلى إقرانه مرة أخرى.',
    cancelRequest: 'إلغاء',
    confirmAction: 'تأكيد',
    noticeWhy: 'السبب',
    noticeTodo: 'ما يمكنك فعله',
    noticeMessageParent: 'أبلِغ والديّ',
    noticeSent: 'أُرسلت رسالتك إلى والديك.',
    noticeTryLater: 'يمكنك المحاولة مرة أخرى بعد قليل.',
    noticeDismiss: 'إغلاق',
  },
  de: {
    legalNote: 'Die Kopplung unterliegt den Nutzungsbedingungen, die der Elternteil beim Erstellen seines Kontos akzeptiert hat.',
    linkPrivacy: 'Datenschutz',
    linkTerms: 'Nutzungsbedingungen',
    appTitle: 'Kindermodus',
    registering: 'Gerät wird registriert…',
    waitingForPairing: 'Warte auf Kopplung…',
    connectedAndMonitoring: 'Verbunden, Überwachung aktiv',
    monitoringPaused: 'Überwachung pausiert',
    registrationFailed: 'Registrierung fehlgeschlagen: ',
    failedToInitialize: 'Initialisierung fehlgeschlagen',
    waitingForApproval: 'Warte auf Zustimmung der Eltern…',
    pairingCode: 'Kopplungscode',
    pairingSubtitle: 'Geben Sie diesen Code in der Kestrova-App ein, um dieses Gerät zu koppeln',
    pairingHint: 'Warte, bis ein Elternteil den Code eingibt…',
    parentHelpTitle: 'Sind Sie ein Elternteil?',
    parentHelpText: 'Installieren Sie diese App auf dem Computer Ihres Kindes. Sie selbst nutzen Kestrova auf Ihrem Smartphone.',
    parentHelpQr: 'Mit dem Smartphone scannen, um die Kestrova-App zu laden',
    createAccount: 'Konto erstellen',
    howItWorks: 'So funktioniert’s',
    connectedTo: 'Verbunden mit',
    deviceId: 'Geräte-ID',
    monitoring: 'Überwachung',
    lastReport: 'Letzter Bericht',
    active: 'Aktiv',
    paused: 'Pausiert',
    pauseMonitoring: 'Überwachung pausieren',
    resumeMonitoring: 'Überwachung fortsetzen',
    unpairDevice: 'Gerät entkoppeln',
    pendingTitle: 'Warte auf Zustimmung der Eltern',
    pendingMessage: 'Anfrage zum {action} wurde an die Eltern gesendet.',
    pendingHint: 'Die Eltern erhalten eine Benachrichtigung, um diese Anfrage zu genehmigen oder abzulehnen.',
    pendingParentLabel: 'Zustimmung angefragt bei',
    actionPause: 'Überwachung pausieren',
    actionUnpair: 'Gerät entkoppeln',
    actionQuit: 'Agent schließen',
    shuttingDown: 'Wird beendet…',
    resetFailed: 'Zurücksetzen fehlgeschlagen: ',
    confirmUnpair: 'Dieses Gerät entkoppeln?',
    confirmUnpairMessage: 'Dadurch wird das Gerät vom Elternkonto getrennt. Danach muss es neu gekoppelt werden.',
    cancelRequest: 'Abbrechen',
    confirmAction: 'Bestätigen',
    noticeWhy: 'Warum',
    noticeTodo: 'Was du tun kannst',
    noticeMessageParent: 'Meinen Eltern Bescheid geben',
    noticeSent: 'Deine Nachricht wurde an deine Eltern gesendet.',
    noticeTryLater: 'Du kannst es in Kürze noch einmal versuchen.',
    noticeDismiss: 'Schließen',
  },
  es: {
    legalNote: 'El emparejamiento está sujeto a los Términos de uso que el padre aceptó al crear su cuenta.',
    linkPrivacy: 'Privacidad',
    linkTerms: 'Términos',
    appTitle: 'Modo Infantil',
    registering: 'Registrando dispositivo…',
    waitingForPairing: 'Esperando el emparejamiento…',
    connectedAndMonitoring: 'Conectado y monitoreando',
    monitoringPaused: 'Monitoreo en pausa',
    registrationFailed: 'Error de registro: ',
    failedToInitialize: 'Error al iniciar',
    waitingForApproval: 'Esperando la aprobación del padre…',
    pairingCode: 'Código de emparejamiento',
    pairingSubtitle: 'Ingrese este código en la app Kestrova para emparejar este dispositivo',
    pairingHint: 'Esperando a que el padre ingrese el código…',
    parentHelpTitle: '¿Es usted padre o madre?',
    parentHelpText: 'Instale esta app en la computadora de su hijo. Usted usa Kestrova en su teléfono.',
    parentHelpQr: 'Escanee con su teléfono para obtener la app Kestrova',
    createAccount: 'Crear cuenta',
    howItWorks: 'Cómo funciona',
    connectedTo: 'Conectado a',
    deviceId: 'ID del dispositivo',
    monitoring: 'Monitoreo',
    lastReport: 'Último informe',
    active: 'Activo',
    paused: 'En pausa',
    pauseMonitoring: 'Pausar el monitoreo',
    resumeMonitoring: 'Reanudar el monitoreo',
    unpairDevice: 'Desemparejar dispositivo',
    pendingTitle: 'Esperando la aprobación del padre',
    pendingMessage: 'La solicitud de {action} ha sido enviada al padre.',
    pendingHint: 'El padre recibirá una notificación para aprobar o rechazar esta solicitud.',
    pendingParentLabel: 'Aprobación solicitada a',
    actionPause: 'pausar el monitoreo',
    actionUnpair: 'desemparejar este dispositivo',
    actionQuit: 'cerrar el agente',
    shuttingDown: 'Cerrando…',
    resetFailed: 'Error al restablecer: ',
    confirmUnpair: '¿Desemparejar este dispositivo?',
    confirmUnpairMessage: 'Esto desconectará el dispositivo de la cuenta del padre. Habrá que emparejarlo de nuevo.',
    cancelRequest: 'Cancelar',
    confirmAction: 'Confirmar',
    noticeWhy: 'Por qué',
    noticeTodo: 'Qué puedes hacer',
    noticeMessageParent: 'Avisar a mis padres',
    noticeSent: 'Tu mensaje se envió a tus padres.',
    noticeTryLater: 'Puedes volver a intentarlo en un rato.',
    noticeDismiss: 'Cerrar',
  },
  fr: {
    legalNote: "Le jumelage est soumis aux Conditions d'utilisation que le parent a acceptées lors de la création de son compte.",
    linkPrivacy: 'Confidentialité',
    linkTerms: 'Conditions',
    appTitle: 'Mode Enfant',
    registering: "Enregistrement de l'appareil…",
    waitingForPairing: 'En attente du jumelage…',
    connectedAndMonitoring: 'Connecté, surveillance active',
    monitoringPaused: 'Surveillance en pause',
    registrationFailed: "Échec de l'enregistrement : ",
    failedToInitialize: "Échec de l'initialisation",
    waitingForApproval: "En attente de l'accord du parent…",
    pairingCode: 'Code de jumelage',
    pairingSubtitle: "Entrez ce code dans l'application Kestrova pour jumeler cet appareil",
    pairingHint: 'En attente de la saisie du code par le parent…',
    parentHelpTitle: 'Vous êtes parent ?',
    parentHelpText: "Installez cette application sur l'ordinateur de votre enfant. Vous, vous utilisez Kestrova sur votre téléphone.",
    parentHelpQr: "Scannez avec votre téléphone pour obtenir l'application Kestrova",
    createAccount: 'Créer un compte',
    howItWorks: 'Comment ça marche',
    connectedTo: 'Connecté à',
    deviceId: "ID de l'appareil",
    monitoring: 'Surveillance',
    lastReport: 'Dernier rapport',
    active: 'Active',
    paused: 'En pause',
    pauseMonitoring: 'Mettre en pause la surveillance',
    resumeMonitoring: 'Reprendre la surveillance',
    unpairDevice: "Dissocier l'appareil",
    pendingTitle: "En attente de l'accord du parent",
    pendingMessage: 'La demande de {action} a été envoyée au parent.',
    pendingHint: 'Le parent recevra une notification pour accepter ou refuser cette demande.',
    pendingParentLabel: 'Accord demandé à',
    actionPause: 'mettre en pause la surveillance',
    actionUnpair: 'dissocier cet appareil',
    actionQuit: "fermer l'agent",
    shuttingDown: 'Arrêt en cours…',
    resetFailed: 'Échec de la réinitialisation : ',
    confirmUnpair: 'Dissocier cet appareil ?',
    confirmUnpairMessage: "L'appareil sera déconnecté du compte parent. Il faudra le jumeler à nouveau.",
    cancelRequest: 'Annuler',
    confirmAction: 'Confirmer',
    noticeWhy: 'Pourquoi',
    noticeTodo: 'Ce que tu peux faire',
    noticeMessageParent: 'Prévenir mon parent',
    noticeSent: 'Ton message a été envoyé à ton parent.',
    noticeTryLater: 'Tu pourras réessayer dans un petit moment.',
    noticeDismiss: 'Fermer',
  },
  hi: {
    legalNote: 'पेयरिंग उन उपयोग की शर्तों के अधीन है जिन्हें माता-पिता ने अपना खाता बनाते समय स्वीकार किया था।',
    linkPrivacy: 'गोपनीयता',
    linkTerms: 'शर्तें',
    appTitle: 'बच्चा मोड',
    registering: 'डिवाइस पंजीकृत किया जा रहा है…',
    waitingForPairing: 'पेयरिंग की प्रतीक्षा है…',
    connectedAndMonitoring: 'कनेक्टेड है और निगरानी चालू है',
    monitoringPaused: 'निगरानी रुकी हुई है',
    registrationFailed: 'पंजीकरण विफल: ',
    failedToInitialize: 'शुरू नहीं हो सका',
    waitingForApproval: 'माता-पिता की स्वीकृति की प्रतीक्षा है…',
    pairingCode: 'पेयरिंग कोड',
    pairingSubtitle: 'इस डिवाइस को पेयर करने के लिए Kestrova ऐप में यह कोड दर्ज करें',
    pairingHint: 'माता-पिता के कोड दर्ज करने की प्रतीक्षा है…',
    parentHelpTitle: 'क्या आप माता-पिता हैं?',
    parentHelpText: 'यह ऐप अपने बच्चे के कंप्यूटर पर इंस्टॉल करें। आप स्वयं अपने फ़ोन पर Kestrova का उपयोग करते हैं।',
    parentHelpQr: 'Kestrova ऐप पाने के लिए अपने फ़ोन से स्कैन करें',
    createAccount: 'खाता बनाएँ',
    howItWorks: 'यह कैसे काम करता है',
    connectedTo: 'इनसे कनेक्टेड',
    deviceId: 'डिवाइस आईडी',
    monitoring: 'निगरानी',
    lastReport: 'अंतिम रिपोर्ट',
    active: 'चालू',
    paused: 'रुकी हुई',
    pauseMonitoring: 'निगरानी रोकें',
    resumeMonitoring: 'निगरानी फिर से शुरू करें',
    unpairDevice: 'डिवाइस अनपेयर करें',
    pendingTitle: 'माता-पिता की स्वीकृति की प्रतीक्षा',
    pendingMessage: '{action} का अनुरोध माता-पिता को भेजा गया है।',
    pendingHint: 'माता-पिता को इस अनुरोध को स्वीकार या अस्वीकार करने के लिए एक सूचना मिलेगी।',
    pendingParentLabel: 'स्वीकृति इनसे मांगी गई है',
    actionPause: 'निगरानी रोकना',
    actionUnpair: 'डिवाइस अनपेयर करना',
    actionQuit: 'एजेंट बंद करना',
    shuttingDown: 'बंद हो रहा है…',
    resetFailed: 'रीसेट विफल: ',
    confirmUnpair: 'इस डिवाइस को अनपेयर करें?',
    confirmUnpairMessage: 'इससे डिवाइस माता-पिता के खाते से डिस्कनेक्ट हो जाएगा। इसे फिर से पेयर करना होगा।',
    cancelRequest: 'रद्द करें',
    confirmAction: 'पुष्टि करें',
    noticeWhy: 'क्यों',
    noticeTodo: 'तुम क्या कर सकते हो',
    noticeMessageParent: 'मेरे माता-पिता को बताएँ',
    noticeSent: 'तुम्हारा संदेश तुम्हारे माता-पिता को भेज दिया गया है।',
    noticeTryLater: 'तुम थोड़ी देर बाद फिर से कोशिश कर सकते हो।',
    noticeDismiss: 'बंद करें',
  },
  ja: {
    legalNote: 'ペアリングには、保護者がアカウント作成時に同意した利用規約が適用されます。',
    linkPrivacy: 'プライバシー',
    linkTerms: '利用規約',
    appTitle: 'キッズモード',
    registering: 'デバイスを登録しています…',
    waitingForPairing: 'ペアリングを待っています…',
    connectedAndMonitoring: '接続済み・監視中',
    monitoringPaused: '監視を一時停止中',
    registrationFailed: '登録に失敗: ',
    failedToInitialize: '初期化に失敗しました',
    waitingForApproval: '保護者の承認を待っています…',
    pairingCode: 'ペアリングコード',
    pairingSubtitle: 'Kestrovaアプリでこのコードを入力してデバイスをペアリングしてください',
    pairingHint: '保護者がコードを入力するのを待っています…',
    parentHelpTitle: '保護者の方ですか？',
    parentHelpText: 'このアプリはお子さまのパソコンにインストールします。保護者の方はスマートフォンでKestrovaを使います。',
    parentHelpQr: 'スマートフォンでスキャンしてKestrovaアプリを入手',
    createAccount: 'アカウントを作成',
    howItWorks: '使い方',
    connectedTo: '接続先',
    deviceId: 'デバイスID',
    monitoring: '監視',
    lastReport: '最終レポート',
    active: '有効',
    paused: '一時停止中',
    pauseMonitoring: '監視を一時停止',
    resumeMonitoring: '監視を再開',
    unpairDevice: 'ペアリングを解除',
    pendingTitle: '保護者の承認待ち',
    pendingMessage: '{action}のリクエストが保護者に送信されました。',
    pendingHint: '保護者に、このリクエストを承認または拒否するための通知が届きます。',
    pendingParentLabel: '承認の依頼先',
    actionPause: '監視の一時停止',
    actionUnpair: 'デバイスのペアリング解除',
    actionQuit: 'エージェントの終了',
    shuttingDown: '終了しています…',
    resetFailed: 'リセットに失敗: ',
    confirmUnpair: 'このデバイスのペアリングを解除しますか？',
    confirmUnpairMessage: 'デバイスと保護者のアカウントとの接続が解除されます。もう一度ペアリングが必要になります。',
    cancelRequest: 'キャンセル',
    confirmAction: '確認',
    noticeWhy: '理由',
    noticeTodo: 'できること',
    noticeMessageParent: '保護者に知らせる',
    noticeSent: 'メッセージを保護者に送りました。',
    noticeTryLater: 'しばらくしたら、もう一度送れます。',
    noticeDismiss: '閉じる',
  },
  ko: {
    legalNote: '페어링에는 부모가 계정을 만들 때 동의한 이용약관이 적용됩니다.',
    linkPrivacy: '개인정보',
    linkTerms: '약관',
    appTitle: '어린이 모드',
    registering: '기기 등록 중…',
    waitingForPairing: '페어링 대기 중…',
    connectedAndMonitoring: '연결됨 · 모니터링 중',
    monitoringPaused: '모니터링 일시 중지됨',
    registrationFailed: '등록 실패: ',
    failedToInitialize: '초기화 실패',
    waitingForApproval: '부모 승인 대기 중…',
    pairingCode: '페어링 코드',
    pairingSubtitle: 'Kestrova 앱에서 이 코드를 입력하여 이 기기를 페어링하세요',
    pairingHint: '부모가 코드를 입력하기를 기다리는 중…',
    parentHelpTitle: '부모님이신가요?',
    parentHelpText: '이 앱은 자녀의 컴퓨터에 설치하세요. 부모님은 휴대폰에서 Kestrova를 사용합니다.',
    parentHelpQr: '휴대폰으로 스캔하여 Kestrova 앱 받기',
    createAccount: '계정 만들기',
    howItWorks: '작동 방식',
    connectedTo: '연결 대상',
    deviceId: '기기 ID',
    monitoring: '모니터링',
    lastReport: '마지막 보고',
    active: '활성',
    paused: '일시 중지됨',
    pauseMonitoring: '모니터링 일시 중지',
    resumeMonitoring: '모니터링 재개',
    unpairDevice: '기기 페어링 해제',
    pendingTitle: '부모 승인 대기 중',
    pendingMessage: '{action} 요청이 부모에게 전송되었습니다.',
    pendingHint: '부모에게 이 요청을 승인하거나 거부하라는 알림이 전송됩니다.',
    pendingParentLabel: '승인 요청 대상',
    actionPause: '모니터링 일시 중지',
    actionUnpair: '기기 페어링 해제',
    actionQuit: '에이전트 종료',
    shuttingDown: '종료하는 중…',
    resetFailed: '재설정 실패: ',
    confirmUnpair: '이 기기의 페어링을 해제할까요?',
    confirmUnpairMessage: '기기와 부모 계정의 연결이 끊어집니다. 다시 페어링해야 합니다.',
    cancelRequest: '취소',
    confirmAction: '확인',
    noticeWhy: '이유',
    noticeTodo: '할 수 있는 일',
    noticeMessageParent: '부모님께 알리기',
    noticeSent: '메시지를 부모님께 보냈어요.',
    noticeTryLater: '잠시 후에 다시 시도할 수 있어요.',
    noticeDismiss: '닫기',
  },
  nl: {
    legalNote: 'Koppelen valt onder de Gebruiksvoorwaarden die de ouder heeft geaccepteerd bij het aanmaken van het account.',
    linkPrivacy: 'Privacy',
    linkTerms: 'Voorwaarden',
    appTitle: 'Kindmodus',
    registering: 'Apparaat registreren…',
    waitingForPairing: 'Wachten op koppeling…',
    connectedAndMonitoring: 'Verbonden, monitoring actief',
    monitoringPaused: 'Monitoring gepauzeerd',
    registrationFailed: 'Registratie mislukt: ',
    failedToInitialize: 'Initialiseren mislukt',
    waitingForApproval: 'Wachten op goedkeuring van de ouder…',
    pairingCode: 'Koppelcode',
    pairingSubtitle: 'Voer deze code in de Kestrova-app in om dit apparaat te koppelen',
    pairingHint: 'Wachten tot de ouder de code invoert…',
    parentHelpTitle: 'Bent u een ouder?',
    parentHelpText: 'Installeer deze app op de computer van uw kind. Zelf gebruikt u Kestrova op uw telefoon.',
    parentHelpQr: 'Scan met uw telefoon om de Kestrova-app te downloaden',
    createAccount: 'Account aanmaken',
    howItWorks: 'Hoe het werkt',
    connectedTo: 'Verbonden met',
    deviceId: 'Apparaat-ID',
    monitoring: 'Monitoring',
    lastReport: 'Laatste rapport',
    active: 'Actief',
    paused: 'Gepauzeerd',
    pauseMonitoring: 'Monitoring pauzeren',
    resumeMonitoring: 'Monitoring hervatten',
    unpairDevice: 'Apparaat ontkoppelen',
    pendingTitle: 'Wachten op goedkeuring van de ouder',
    pendingMessage: 'Verzoek om {action} is naar de ouder verzonden.',
    pendingHint: 'De ouder krijgt een melding om dit verzoek goed te keuren of af te wijzen.',
    pendingParentLabel: 'Goedkeuring gevraagd aan',
    actionPause: 'monitoring pauzeren',
    actionUnpair: 'apparaat ontkoppelen',
    actionQuit: 'agent sluiten',
    shuttingDown: 'Afsluiten…',
    resetFailed: 'Resetten mislukt: ',
    confirmUnpair: 'Dit apparaat ontkoppelen?',
    confirmUnpairMessage: 'Hiermee wordt het apparaat losgekoppeld van het ouderaccount. Daarna moet het opnieuw gekoppeld worden.',
    cancelRequest: 'Annuleren',
    confirmAction: 'Bevestigen',
    noticeWhy: 'Waarom',
    noticeTodo: 'Wat je kunt doen',
    noticeMessageParent: 'Laat het mijn ouder weten',
    noticeSent: 'Je bericht is naar je ouder gestuurd.',
    noticeTryLater: 'Je kunt het zo meteen opnieuw proberen.',
    noticeDismiss: 'Sluiten',
  },
  no: {
    legalNote: 'Paringen er underlagt bruksvilkårene som forelderen godtok da kontoen ble opprettet.',
    linkPrivacy: 'Personvern',
    linkTerms: 'Vilkår',
    appTitle: 'Barnemodus',
    registering: 'Registrerer enheten…',
    waitingForPairing: 'Venter på paring…',
    connectedAndMonitoring: 'Tilkoblet og overvåket',
    monitoringPaused: 'Overvåking satt på pause',
    registrationFailed: 'Registrering mislyktes: ',
    failedToInitialize: 'Kunne ikke starte',
    waitingForApproval: 'Venter på godkjenning fra forelder…',
    pairingCode: 'Paringskode',
    pairingSubtitle: 'Skriv inn denne koden i Kestrova-appen for å pare denne enheten',
    pairingHint: 'Venter på at forelderen skriver inn koden…',
    parentHelpTitle: 'Er du forelder?',
    parentHelpText: 'Installer denne appen på barnets datamaskin. Selv bruker du Kestrova på telefonen.',
    parentHelpQr: 'Skann med telefonen for å hente Kestrova-appen',
    createAccount: 'Opprett konto',
    howItWorks: 'Slik fungerer det',
    connectedTo: 'Koblet til',
    deviceId: 'Enhets-ID',
    monitoring: 'Overvåking',
    lastReport: 'Siste rapport',
    active: 'Aktiv',
    paused: 'På pause',
    pauseMonitoring: 'Sett overvåking på pause',
    resumeMonitoring: 'Gjenoppta overvåking',
    unpairDevice: 'Koble fra enheten',
    pendingTitle: 'Venter på godkjenning fra forelder',
    pendingMessage: 'Forespørsel om {action} er sendt til forelder.',
    pendingHint: 'Forelderen får et varsel om å godkjenne eller avslå denne forespørselen.',
    pendingParentLabel: 'Godkjenning bedt om fra',
    actionPause: 'pause overvåking',
    actionUnpair: 'koble fra enheten',
    actionQuit: 'lukke agenten',
    shuttingDown: 'Avslutter…',
    resetFailed: 'Tilbakestilling mislyktes: ',
    confirmUnpair: 'Koble fra denne enheten?',
    confirmUnpairMessage: 'Dette kobler enheten fra foreldrekontoen. Den må pares på nytt.',
    cancelRequest: 'Avbryt',
    confirmAction: 'Bekreft',
    noticeWhy: 'Hvorfor',
    noticeTodo: 'Dette kan du gjøre',
    noticeMessageParent: 'Si fra til forelderen min',
    noticeSent: 'Meldingen din ble sendt til forelderen din.',
    noticeTryLater: 'Du kan prøve igjen om litt.',
    noticeDismiss: 'Lukk',
  },
  pt: {
    legalNote: 'O emparelhamento está sujeito aos Termos de Uso que o pai aceitou ao criar a conta.',
    linkPrivacy: 'Privacidade',
    linkTerms: 'Termos',
    appTitle: 'Modo Infantil',
    registering: 'Registrando dispositivo…',
    waitingForPairing: 'Aguardando emparelhamento…',
    connectedAndMonitoring: 'Conectado e monitorando',
    monitoringPaused: 'Monitoramento pausado',
    registrationFailed: 'Falha no registro: ',
    failedToInitialize: 'Falha ao iniciar',
    waitingForApproval: 'Aguardando aprovação do pai…',
    pairingCode: 'Código de emparelhamento',
    pairingSubtitle: 'Digite este código no app Kestrova para emparelhar este dispositivo',
    pairingHint: 'Aguardando o pai digitar o código…',
    parentHelpTitle: 'Você é pai ou mãe?',
    parentHelpText: 'Instale este app no computador do seu filho. Você usa o Kestrova no seu celular.',
    parentHelpQr: 'Escaneie com o celular para baixar o app Kestrova',
    createAccount: 'Criar conta',
    howItWorks: 'Como funciona',
    connectedTo: 'Conectado a',
    deviceId: 'ID do dispositivo',
    monitoring: 'Monitoramento',
    lastReport: 'Último relatório',
    active: 'Ativo',
    paused: 'Pausado',
    pauseMonitoring: 'Pausar monitoramento',
    resumeMonitoring: 'Retomar monitoramento',
    unpairDevice: 'Desemparelhar dispositivo',
    pendingTitle: 'Aguardando aprovação do pai',
    pendingMessage: 'Solicitação de {action} foi enviada ao pai.',
    pendingHint: 'O pai receberá uma notificação para aprovar ou recusar esta solicitação.',
    pendingParentLabel: 'Aprovação solicitada a',
    actionPause: 'pausar o monitoramento',
    actionUnpair: 'desemparelhar este dispositivo',
    actionQuit: 'fechar o agente',
    shuttingDown: 'Encerrando…',
    resetFailed: 'Falha ao redefinir: ',
    confirmUnpair: 'Desemparelhar este dispositivo?',
    confirmUnpairMessage: 'Isso desconectará o dispositivo da conta do pai. Será preciso emparelhar novamente.',
    cancelRequest: 'Cancelar',
    confirmAction: 'Confirmar',
    noticeWhy: 'Por quê',
    noticeTodo: 'O que você pode fazer',
    noticeMessageParent: 'Avisar meus pais',
    noticeSent: 'Sua mensagem foi enviada para seus pais.',
    noticeTryLater: 'Você pode tentar de novo daqui a pouco.',
    noticeDismiss: 'Fechar',
  },
  ru: {
    legalNote: 'Сопряжение регулируется Условиями использования, которые родитель принял при создании своей учётной записи.',
    linkPrivacy: 'Конфиденциальность',
    linkTerms: 'Условия',
    appTitle: 'Детский режим',
    registering: 'Регистрация устройства…',
    waitingForPairing: 'Ожидание сопряжения…',
    connectedAndMonitoring: 'Подключено, мониторинг активен',
    monitoringPaused: 'Мониторинг приостановлен',
    registrationFailed: 'Ошибка регистрации: ',
    failedToInitialize: 'Не удалось запустить',
    waitingForApproval: 'Ожидание одобрения родителя…',
    pairingCode: 'Код сопряжения',
    pairingSubtitle: 'Введите этот код в приложении Kestrova для сопряжения устройства',
    pairingHint: 'Ожидание ввода кода родителем…',
    parentHelpTitle: 'Вы родитель?',
    parentHelpText: 'Установите это приложение на компьютер ребёнка. Сами вы пользуетесь Kestrova на телефоне.',
    parentHelpQr: 'Отсканируйте телефоном, чтобы скачать приложение Kestrova',
    createAccount: 'Создать аккаунт',
    howItWorks: 'Как это работает',
    connectedTo: 'Подключено к',
    deviceId: 'ID устройства',
    monitoring: 'Мониторинг',
    lastReport: 'Последний отчёт',
    active: 'Активен',
    paused: 'Приостановлен',
    pauseMonitoring: 'Приостановить мониторинг',
    resumeMonitoring: 'Возобновить мониторинг',
    unpairDevice: 'Отвязать устройство',
    pendingTitle: 'Ожидание одобрения родителя',
    pendingMessage: 'Запрос на {action} отправлен родителю.',
    pendingHint: 'Родитель получит уведомление, чтобы одобрить или отклонить этот запрос.',
    pendingParentLabel: 'Одобрение запрошено у',
    actionPause: 'приостановку мониторинга',
    actionUnpair: 'отвязку устройства',
    actionQuit: 'закрытие агента',
    shuttingDown: 'Завершение работы…',
    resetFailed: 'Ошибка сброса: ',
    confirmUnpair: 'Отвязать это устройство?',
    confirmUnpairMessage: 'Устройство будет отключено от учётной записи родителя. Потребуется повторное сопряжение.',
    cancelRequest: 'Отмена',
    confirmAction: 'Подтвердить',
    noticeWhy: 'Почему',
    noticeTodo: 'Что можно сделать',
    noticeMessageParent: 'Сообщить родителю',
    noticeSent: 'Твоё сообщение отправлено родителю.',
    noticeTryLater: 'Попробуй ещё раз чуть позже.',
    noticeDismiss: 'Закрыть',
  },
  sv: {
    legalNote: 'Parkopplingen omfattas av de användarvillkor som föräldern godkände när kontot skapades.',
    linkPrivacy: 'Integritet',
    linkTerms: 'Villkor',
    appTitle: 'Barnläge',
    registering: 'Registrerar enheten…',
    waitingForPairing: 'Väntar på parkoppling…',
    connectedAndMonitoring: 'Ansluten och övervakas',
    monitoringPaused: 'Övervakningen är pausad',
    registrationFailed: 'Registrering misslyckades: ',
    failedToInitialize: 'Kunde inte starta',
    waitingForApproval: 'Väntar på förälderns godkännande…',
    pairingCode: 'Parkopplingskod',
    pairingSubtitle: 'Ange denna kod i Kestrova-appen för att parkoppla denna enhet',
    pairingHint: 'Väntar på att föräldern anger koden…',
    parentHelpTitle: 'Är du förälder?',
    parentHelpText: 'Installera den här appen på ditt barns dator. Själv använder du Kestrova i telefonen.',
    parentHelpQr: 'Skanna med telefonen för att hämta Kestrova-appen',
    createAccount: 'Skapa konto',
    howItWorks: 'Så fungerar det',
    connectedTo: 'Ansluten till',
    deviceId: 'Enhets-ID',
    monitoring: 'Övervakning',
    lastReport: 'Senaste rapport',
    active: 'Aktiv',
    paused: 'Pausad',
    pauseMonitoring: 'Pausa övervakning',
    resumeMonitoring: 'Återuppta övervakning',
    unpairDevice: 'Koppla bort enheten',
    pendingTitle: 'Väntar på förälderns godkännande',
    pendingMessage: 'Begäran om {action} har skickats till föräldern.',
    pendingHint: 'Föräldern får en avisering om att godkänna eller neka begäran.',
    pendingParentLabel: 'Godkännande begärt av',
    actionPause: 'pausa övervakning',
    actionUnpair: 'koppla bort enheten',
    actionQuit: 'stänga agenten',
    shuttingDown: 'Avslutar…',
    resetFailed: 'Återställning misslyckades: ',
    confirmUnpair: 'Koppla bort den här enheten?',
    confirmUnpairMessage: 'Enheten kopplas bort från förälderns konto. Den måste parkopplas igen.',
    cancelRequest: 'Avbryt',
    confirmAction: 'Bekräfta',
    noticeWhy: 'Varför',
    noticeTodo: 'Det här kan du göra',
    noticeMessageParent: 'Säg till min förälder',
    noticeSent: 'Ditt meddelande har skickats till din förälder.',
    noticeTryLater: 'Du kan försöka igen om en liten stund.',
    noticeDismiss: 'Stäng',
  },
  zh: {
    legalNote: '配对受家长在创建账户时所接受的使用条款约束。',
    linkPrivacy: '隐私',
    linkTerms: '条款',
    appTitle: '儿童模式',
    registering: '正在注册设备…',
    waitingForPairing: '等待配对…',
    connectedAndMonitoring: '已连接，监控中',
    monitoringPaused: '监控已暂停',
    registrationFailed: '注册失败：',
    failedToInitialize: '初始化失败',
    waitingForApproval: '等待家长批准…',
    pairingCode: '配对码',
    pairingSubtitle: '在Kestrova应用中输入此代码以配对此设备',
    pairingHint: '等待家长输入代码…',
    parentHelpTitle: '您是家长吗？',
    parentHelpText: '请将此应用安装在孩子的电脑上。您在手机上使用Kestrova。',
    parentHelpQr: '用手机扫描，获取Kestrova应用',
    createAccount: '创建账户',
    howItWorks: '使用说明',
    connectedTo: '已连接到',
    deviceId: '设备 ID',
    monitoring: '监控',
    lastReport: '上次报告',
    active: '运行中',
    paused: '已暂停',
    pauseMonitoring: '暂停监控',
    resumeMonitoring: '恢复监控',
    unpairDevice: '取消配对',
    pendingTitle: '等待家长批准',
    pendingMessage: '{action}的请求已发送给家长。',
    pendingHint: '家长将收到通知，以批准或拒绝此请求。',
    pendingParentLabel: '已向以下家长请求批准',
    actionPause: '暂停监控',
    actionUnpair: '取消配对',
    actionQuit: '关闭代理',
    shuttingDown: '正在关闭…',
    resetFailed: '重置失败：',
    confirmUnpair: '要取消此设备的配对吗？',
    confirmUnpairMessage: '这将断开此设备与家长账户的连接。之后需要重新配对。',
    cancelRequest: '取消',
    confirmAction: '确认',
    noticeWhy: '原因',
    noticeTodo: '你可以这样做',
    noticeMessageParent: '告诉我的家长',
    noticeSent: '你的消息已发送给家长。',
    noticeTryLater: '请过一会儿再试。',
    noticeDismiss: '关闭',
  },
};

let currentLang = 'en';
let currentStatus = null;
let approvalPollingInterval = null;
let notices = [];
// Keyed by notice id; a Map keeps ids such as "__proto__" from reaching object internals.
const noticeResults = new Map();

const STATUS_POLL_MS = 3000;
const APPROVAL_POLL_MS = 5000;
const EMPTY_CODE = '------';
const DEVICE_ID_SHOWN_CHARS = 20;

const ACTION_LABEL_KEYS = { pause: 'actionPause', unpair: 'actionUnpair', quit: 'actionQuit' };
const STATUS_DOT_CLASSES = { connected: 'connected', paused: 'paused', error: 'disconnected', disconnected: 'disconnected' };

function $(id) {
  return document.getElementById(id);
}

function show(id, display = 'block') {
  $(id).style.display = display;
}

function hide(id) {
  $(id).style.display = 'none';
}

// Own properties only: a language code or action type from outside must never resolve to a
// prototype member such as "constructor".
function t(key) {
  const lang = Object.hasOwn(i18n, currentLang) ? i18n[currentLang] : null;
  if (lang && Object.hasOwn(lang, key) && lang[key]) return lang[key];
  if (Object.hasOwn(i18n.en, key)) return i18n.en[key];
  return key;
}

// The web-font style sheet is linked for print only, so that a font host that is slow or never
// answers holds up neither this script nor the page; once the sheet has arrived it applies to the
// screen, and until then the text is drawn in the system's fonts.
function applyWebFontsOnArrival() {
  const link = $('webFonts');
  const apply = () => {
    link.media = 'all';
  };
  if (link.sheet) apply();
  else link.addEventListener('load', apply, { once: true });
}

document.addEventListener('DOMContentLoaded', () => {
  applyWebFontsOnArrival();
  const appWindow = shellWindow.getCurrentWindow();
  $('btnMinimize').addEventListener('click', () => appWindow.minimize());
  // Hiding keeps the agent in the tray and the page alive with its timers and state.
  $('btnClose').addEventListener('click', () => appWindow.hide());

  $('btnTogglePause').addEventListener('click', togglePause);
  $('btnReset').addEventListener('click', resetPairing);
  $('btnCancelAction').addEventListener('click', cancelPendingAction);
  $('btnNoticeMessage').addEventListener('click', messageParent);
  $('btnNoticeDismiss').addEventListener('click', dismissNotice);

  $('btnRegister').addEventListener('click', () => openLink('register'));
  $('btnHowto').addEventListener('click', () => openLink('howto'));
  document.querySelector('.qr-row').addEventListener('click', () => openLink('download'));
  $('linkPrivacy').addEventListener('click', () => openLink('privacy'));
  $('linkTerms').addEventListener('click', () => openLink('terms'));

  // The parent help belongs to the pairing view, whichever routine shows or hides that view.
  const pairingSection = $('pairingSection');
  const syncHelp = () => {
    $('parentHelp').style.display = pairingSection.style.display === 'block' ? 'block' : 'none';
  };
  new MutationObserver(syncHelp).observe(pairingSection, { attributes: true, attributeFilter: ['style'] });
  syncHelp();

  setupListeners().then(init);
});

function openLink(which) {
  core.invoke('open_link', { which, lang: currentLang }).catch((error) => console.error(error));
}

async function setupListeners() {
  await shellEvent.listen('pairing-code', (e) => {
    $('pairingCode').textContent = e.payload;
    showPairingUI();
    setStatus('waiting', t('waitingForPairing'));
  });
  await shellEvent.listen('status-update', () => refreshStatus());
  await shellEvent.listen('child-notice', () => loadNotices());
  await shellEvent.listen('action-pending', (e) => {
    showPendingApproval(e.payload?.actionType || 'action');
    startApprovalPolling();
  });
}

async function init() {
  try {
    const status = await core.invoke('get_status');
    currentStatus = status;
    if (status.language) currentLang = status.language;
    updateStaticLabels();
    updateUI(status);
    renderFooterVersion();

    if (!status.isPaired) {
      setStatus('registering', t('registering'));
      try {
        const code = await core.invoke('register_agent');
        $('pairingCode').textContent = code;
        showPairingUI();
        setStatus('waiting', t('waitingForPairing'));
      } catch (error) {
        if (status.pairingCode) {
          $('pairingCode').textContent = status.pairingCode;
          showPairingUI();
          setStatus('waiting', t('waitingForPairing'));
        } else {
          setStatus('error', t('registrationFailed') + error);
        }
      }
    }

    if (status.isPaired) {
      showConnectedUI(status);
      if (status.isPaused) {
        setStatus('paused', t('monitoringPaused'));
      } else {
        setStatus('connected', t('connectedAndMonitoring'));
      }
    }

    if (status.pendingActionId) {
      showPendingApproval(status.pendingActionType || 'action');
      startApprovalPolling();
    }

    await loadNotices();
    startStatusPolling();
  } catch (error) {
    console.error('Init failed:', error);
    setStatus('error', t('failedToInitialize'));
  }
}

function startStatusPolling() {
  setInterval(refreshStatus, STATUS_POLL_MS);
}

async function refreshStatus() {
  try {
    const status = await core.invoke('get_status');
    currentStatus = status;
    updateUI(status);
  } catch (error) {
    console.error('Status refresh failed:', error);
  }
}

function updateUI(status) {
  if (status.language && status.language !== currentLang) {
    currentLang = status.language;
    updateStaticLabels();
  }

  if (status.isPaired) {
    if (status.pendingActionId) {
      // The pending card itself is only ever shown by showPendingApproval; a parent's name or
      // e-mail address may still arrive later.
      renderPendingParent();
    } else {
      hidePendingUI();
      showConnectedUI(status);
    }
    if (status.isPaused) {
      setStatus('paused', t('monitoringPaused'));
    } else if (!status.pendingActionId) {
      setStatus('connected', t('connectedAndMonitoring'));
    }
  } else if (status.pairingCode) {
    hidePendingUI();
    $('pairingCode').textContent = status.pairingCode;
    showPairingUI();
    setStatus('waiting', t('waitingForPairing'));
  }

  renderNotice();
}

function updateStaticLabels() {
  $('appTitle').textContent = t('appTitle');
  document.title = `${t('appTitle')} - Kestrova`;

  const pairingSection = $('pairingSection');
  pairingSection.querySelector('h2').textContent = t('pairingCode');
  pairingSection.querySelector('.subtitle').textContent = t('pairingSubtitle');
  pairingSection.querySelector('.pairing-hint span').textContent = t('pairingHint');

  for (const key of ['parentHelpTitle', 'parentHelpText', 'parentHelpQr', 'legalNote', 'linkPrivacy', 'linkTerms']) {
    $(key).textContent = t(key);
  }
  $('btnRegister').textContent = t('createAccount');
  $('btnHowto').textContent = t('howItWorks');

  const labelKeys = ['connectedTo', 'deviceId', 'monitoring', 'lastReport'];
  document.querySelectorAll('.label').forEach((label, i) => {
    label.textContent = t(labelKeys[i]);
  });

  $('btnTogglePause').textContent = t(currentStatus?.isPaused ? 'resumeMonitoring' : 'pauseMonitoring');
  $('btnReset').textContent = t('unpairDevice');
  $('btnCancelAction').textContent = t('cancelRequest');
}

function showPairingUI() {
  show('pairingSection');
  hide('connectedSection');
  hide('pendingSection');
}

function hidePendingUI() {
  hide('pendingSection');
}

function showConnectedUI(status) {
  hide('pairingSection');
  hide('pendingSection');
  show('connectedSection');

  $('childName').textContent = status.childName || 'Unknown';
  // The ellipsis marks the id as shortened even when it is not: the full id is never shown.
  $('deviceId').textContent = status.deviceId
    ? `${Array.from(status.deviceId).slice(0, DEVICE_ID_SHOWN_CHARS).join('')}…`
    : '-';

  const monitoringStatus = $('monitoringStatus');
  if (status.isPaused) {
    monitoringStatus.textContent = t('paused');
    monitoringStatus.style.color = '#ff9800';
    $('btnTogglePause').textContent = t('resumeMonitoring');
  } else {
    monitoringStatus.textContent = t('active');
    monitoringStatus.style.color = '#4caf50';
    $('btnTogglePause').textContent = t('pauseMonitoring');
  }

  $('lastReport').textContent = formatTimeOfDay(status.lastReportAt);
}

// The agent writes RFC 3339 with up to nine fraction digits; the engines' date parsers only
// promise the three-digit form, so the fraction is cut before parsing.
function formatTimeOfDay(rfc3339) {
  if (!rfc3339) return '-';
  const m = /^(\d{4}-\d{2}-\d{2})[Tt ](\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/.exec(rfc3339);
  if (!m) return '-';
  const fraction = m[3] ? `.${m[3].slice(0, 3).padEnd(3, '0')}` : '';
  const date = new Date(`${m[1]}T${m[2]}${fraction}${m[4].toUpperCase()}`);
  return Number.isNaN(date.getTime()) ? '-' : date.toLocaleTimeString();
}

function showPendingApproval(actionType) {
  const labelKey = Object.hasOwn(ACTION_LABEL_KEYS, actionType) ? ACTION_LABEL_KEYS[actionType] : actionType;
  const label = t(labelKey);
  // A replacer function, so that "$&" and the like in the label stay literal.
  $('pendingMessage').textContent = t('pendingMessage').replace('{action}', () => label);
  $('pendingTitle').textContent = t('pendingTitle');
  $('pendingHint').textContent = t('pendingHint');
  renderPendingParent();

  show('pendingSection');
  hide('connectedSection');
  hide('pairingSection');
  setStatus('paused', t('waitingForApproval'));
}

function renderPendingParent() {
  const name = currentStatus?.parentName || '';
  const email = currentStatus?.parentEmail || '';
  if (!name && !email) {
    hide('pendingParent');
    return;
  }
  $('pendingParentLabel').textContent = t('pendingParentLabel');
  $('pendingParentName').textContent = name;
  $('pendingParentEmail').textContent = email;
  show('pendingParent', 'flex');
}

function startApprovalPolling() {
  stopApprovalPolling();
  approvalPollingInterval = setInterval(checkApproval, APPROVAL_POLL_MS);
}

function stopApprovalPolling() {
  clearInterval(approvalPollingInterval);
  approvalPollingInterval = null;
}

async function checkApproval() {
  let answer;
  try {
    answer = await core.invoke('check_pending_action');
  } catch (error) {
    console.error('Approval polling error:', error);
    return;
  }

  if (answer.status === 'approved' && answer.actionType === 'quit') {
    stopApprovalPolling();
    hidePendingUI();
    setStatus('disconnected', t('shuttingDown'));
  } else if (answer.status === 'approved' && answer.actionType === 'unpair') {
    stopApprovalPolling();
    hidePendingUI();
    $('pairingCode').textContent = answer.pairingCode || EMPTY_CODE;
    showPairingUI();
    setStatus('waiting', t('waitingForPairing'));
  } else if (answer.status === 'approved' || answer.status === 'denied' || answer.status === 'no_pending') {
    stopApprovalPolling();
    hidePendingUI();
    refreshStatus();
  }
  // Any other status: the parent has not decided yet.
}

function setStatus(kind, text) {
  $('statusText').textContent = text;
  const dot = $('statusDot');
  dot.className = 'status-dot';
  if (Object.hasOwn(STATUS_DOT_CLASSES, kind)) dot.classList.add(STATUS_DOT_CLASSES[kind]);
}

async function togglePause() {
  try {
    const answer = await core.invoke('toggle_pause');
    if (answer.status === 'pending_approval') {
      showPendingApproval('pause');
      startApprovalPolling();
    } else {
      refreshStatus();
    }
  } catch (error) {
    console.error('Toggle pause failed:', error);
  }
}

// While the sheet is open it is all that can be reached: the rest of the page is inert, keyboard
// focus starts on the harmless choice and Tab goes round the sheet's own buttons. So no key press
// can reach the button behind it, and an opening while one is open asks nothing (answers no).
function showConfirmModal(title, message, confirmLabel) {
  const overlay = $('confirmOverlay');
  if (overlay.style.display !== 'none') return Promise.resolve(false);
  return new Promise((resolve) => {
    const ok = $('btnConfirmOk');
    const cancel = $('btnConfirmCancel');
    const stops = [cancel, ok];
    const behind = [...$('app').children].filter((el) => el !== overlay);
    const opener = document.activeElement;
    $('confirmTitle').textContent = title;
    $('confirmMessage').textContent = message;
    ok.textContent = confirmLabel || t('unpairDevice');
    cancel.textContent = t('cancelRequest');

    const onOk = () => finish(true);
    const onCancel = () => finish(false);
    const onOverlay = (e) => {
      if (e.target === overlay) finish(false);
    };
    const onKeydown = (e) => {
      if (e.key !== 'Tab') return;
      e.preventDefault();
      const at = stops.indexOf(document.activeElement);
      const step = e.shiftKey ? stops.length - 1 : 1;
      stops[at === -1 ? 0 : (at + step) % stops.length].focus();
    };
    function finish(answer) {
      overlay.style.display = 'none';
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      overlay.removeEventListener('click', onOverlay);
      document.removeEventListener('keydown', onKeydown, true);
      for (const el of behind) el.inert = false;
      opener?.focus?.();
      resolve(answer);
    }

    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    overlay.addEventListener('click', onOverlay);
    document.addEventListener('keydown', onKeydown, true);
    for (const el of behind) el.inert = true;
    overlay.style.display = 'flex';
    cancel.focus();
  });
}

async function resetPairing() {
  const confirmed = await showConfirmModal(t('confirmUnpair'), t('confirmUnpairMessage'), t('confirmAction'));
  if (!confirmed) return;
  try {
    const answer = await core.invoke('reset_pairing');
    if (answer.status === 'pending_approval') {
      showPendingApproval('unpair');
      startApprovalPolling();
    } else if (answer.status === 'reset') {
      $('pairingCode').textContent = answer.pairingCode;
      showPairingUI();
      setStatus('waiting', t('waitingForPairing'));
    }
  } catch (error) {
    console.error('Reset failed:', error);
    setStatus('error', t('resetFailed') + error);
  }
}

async function cancelPendingAction() {
  stopApprovalPolling();
  try {
    await core.invoke('cancel_pending_action');
    hidePendingUI();
    refreshStatus();
  } catch (error) {
    console.error('Cancel action failed:', error);
  }
}

async function loadNotices() {
  try {
    const list = await core.invoke('get_notices');
    notices = Array.isArray(list) ? list : [];
  } catch (error) {
    console.error('Notices load failed:', error);
    notices = [];
  }
  renderNotice();
}

function noticeSteps(todo) {
  return (todo || '').split('\n').map((step) => step.trim()).filter((step) => step !== '');
}

function renderNotice() {
  const notice = notices[0];
  if (!notice || !currentStatus?.isPaired) {
    hide('noticeSection');
    return;
  }

  $('noticeTitle').textContent = notice.title || '';

  const body = notice.body || '';
  $('noticeBody').textContent = body;
  $('noticeBody').style.display = body ? 'block' : 'none';

  const why = notice.why || '';
  $('noticeWhyLabel').textContent = t('noticeWhy');
  $('noticeWhy').textContent = why;
  $('noticeWhyBlock').style.display = why ? 'block' : 'none';

  const steps = noticeSteps(notice.todo);
  $('noticeTodoLabel').textContent = t('noticeTodo');
  $('noticeTodo').replaceChildren(
    ...steps.map((step) => {
      const item = document.createElement('li');
      item.textContent = step;
      return item;
    }),
  );
  $('noticeTodoBlock').style.display = steps.length > 0 ? 'block' : 'none';

  $('btnNoticeDismiss').setAttribute('aria-label', t('noticeDismiss'));

  const button = $('btnNoticeMessage');
  button.textContent = t('noticeMessageParent');
  const result = notice.sent === true ? 'sent' : noticeResults.get(notice.id);
  button.disabled = result === 'sent' || result === 'busy';
  showNoticeResult(result);

  show('noticeSection');
}

function showNoticeResult(result) {
  const line = $('noticeResult');
  if (result === 'sent') {
    line.textContent = t('noticeSent');
    line.className = 'notice-result ok';
    line.style.display = 'block';
  } else if (result === 'later') {
    line.textContent = t('noticeTryLater');
    line.className = 'notice-result';
    line.style.display = 'block';
  } else {
    line.style.display = 'none';
  }
}

async function messageParent() {
  const notice = notices[0];
  if (!notice) return;
  $('btnNoticeMessage').disabled = true;
  noticeResults.set(notice.id, 'busy');
  try {
    const answer = await core.invoke('send_child_message', { noticeId: notice.id });
    if (answer?.status === 'sent') {
      noticeResults.set(notice.id, 'sent');
      notice.sent = true;
    } else {
      noticeResults.set(notice.id, 'later');
    }
  } catch (error) {
    console.error('Child message failed:', error);
    noticeResults.set(notice.id, 'later');
  }
  renderNotice();
}

async function dismissNotice() {
  const notice = notices[0];
  if (!notice) return;
  try {
    await core.invoke('dismiss_notice', { id: notice.id });
  } catch (error) {
    console.error('Dismiss failed:', error);
  }
  // By id rather than position: the list may have been reloaded while the command ran.
  notices = notices.filter((n) => n.id !== notice.id);
  renderNotice();
}

async function renderFooterVersion() {
  try {
    const version = await shellApp.getVersion();
    $('footerVersion').textContent = `Kestrova Agent v${version}`;
  } catch (error) {
    console.warn('Could not read app version:', error);
  }
}
