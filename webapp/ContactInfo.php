<?php
// The maker's contact details.
declare(strict_types=1);

require_once __DIR__ . '/partials/layout.php';

kelva_page_start('Contact', ['subtitle' => 'Help with this plant and its controller.']);
?>
<section class="card">
  <h2 class="card-title">KELVA Controls B.V.</h2>
  <address class="facts-block">
    Kasweg 12<br>
    2691 PK 's-Gravenzande<br>
    The Netherlands
  </address>
  <dl class="facts">
    <dt>E-mail</dt><dd><a href="mailto:service@kelva-controls.example">service@kelva-controls.example</a></dd>
    <dt>Telephone</dt><dd><a href="tel:+31174000000">+31 174 000 000</a></dd>
  </dl>
  <p class="muted">When you write, please put the plant's name and the controller's version (see <a href="AboutPage.php">Version</a>) in the subject line.</p>
</section>
<?php
kelva_page_end();
